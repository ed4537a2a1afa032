"""Small fixtures shared by the test modules."""

import functools
import os
import re
import subprocess
import sys
import textwrap
import warnings
from pathlib import Path

# Where each example costs many times what it costs natively (under
# ThreadSanitizer, emulated, or on the leak check's debug build, which
# leaves these tests out of its count), the environment runs the Hypothesis
# tests with this share of their examples: they run one thread, which the
# sanitizer has nothing to watch in, and the native runs cover them in full.
EXAMPLES_SHARE = float(os.environ.get("ATTRS_EXAMPLES_SHARE", "1"))


def examples(count):
    """`count` Hypothesis examples, scaled as the environment asks."""
    return max(10, round(count * EXAMPLES_SHARE))


# The module's functions, in the order of its method table.
FUNCTIONS = [
    "is_primitive",
    "attr_check",
    "type_attr_check",
    "has_attrs",
    "cache_clear",
    "cache_size",
    "has_shape",
    "conforms",
]

# What the module says, word for word, when its own checks refuse the
# arguments: too few or too many, ...
WRONG_COUNT = {
    "has_attrs": "has_attrs() requires an object and at least one attr name",
    "attr_check": "attr_check() requires (obj, shape_tuple)",
    "type_attr_check": "type_attr_check() requires (type, shape_tuple)",
    "has_shape": "has_shape() requires (obj, shape_tuple)",
    "conforms": "conforms() requires (obj, cls)",
}
# ... a first argument that is no type, and a shape that is no tuple.
NOT_A_TYPE = "type_attr_check() first arg must be a type"
NOT_A_TUPLE = "{}() shape must be a tuple"


def fresh(*names):
    """A new tuple of `names`, never a shared constant of the compiler."""
    return tuple(list(names))


class Recorder:
    """Instances record every attribute lookup made on them, then answer
    from `present` (a dict); a name not in it is missing."""

    def __init__(self, **present):
        object.__setattr__(self, "lookups", [])
        object.__setattr__(self, "present", present)

    def __getattribute__(self, name):
        if name in ("lookups", "present"):
            return object.__getattribute__(self, name)
        self.lookups.append(name)
        try:
            return self.present[name]
        except KeyError:
            raise AttributeError(name) from None


class RecordingMeta(type):
    """Classes made by this metaclass record the attribute lookups made on the
    class object itself (not on its instances) in `cls.lookups`."""

    def __getattribute__(cls, name):
        if name != "lookups":
            type.__getattribute__(cls, "lookups").append(name)
        return type.__getattribute__(cls, name)


def recording_class(**attributes):
    return RecordingMeta("Recorded", (), {"lookups": [], **attributes})


def lending_partial(function, *args):
    """function(*args) as a partial calls it: lending the items of its own
    argument tuple.  Returns the call and a way to free that tuple (and what
    only it holds) while the call runs: __setstate__ replaces it."""
    call = functools.partial(function, *args)

    def drop():
        call.__setstate__((function, (), {}, None))

    return call, drop


@functools.cache
def _type_from_spec():
    """PyType_FromSpecWithBases and the structures it reads, made once: ctypes
    keeps every pointer type it makes for good."""
    import ctypes

    class Slot(ctypes.Structure):
        _fields_ = [("slot", ctypes.c_int), ("pfunc", ctypes.c_void_p)]

    class Spec(ctypes.Structure):
        _fields_ = [
            ("name", ctypes.c_char_p),
            ("basicsize", ctypes.c_int),
            ("itemsize", ctypes.c_int),
            ("flags", ctypes.c_uint),
            ("slots", ctypes.POINTER(Slot)),
        ]

    make = ctypes.pythonapi.PyType_FromSpecWithBases
    make.restype = ctypes.py_object
    make.argtypes = [ctypes.POINTER(Spec), ctypes.py_object]
    return make, Spec, Slot, ctypes.byref


def immutable_subclass(base):
    """An immutable type (whose own attributes cannot be set) with the mutable
    `base`, made as C code can still make one; None where the interpreter
    refuses it, or has no ctypes to ask with.  A change to `base` still
    reaches the subclass's slots."""
    try:
        make, spec_type, slot_type, byref = _type_from_spec()
    except ImportError:
        return None
    immutable, version_tag = 1 << 8, 1 << 18
    slots = (slot_type * 1)()  # only the terminator
    spec = spec_type(b"support.Frozen", 0, 0, immutable | version_tag, slots)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            return make(byref(spec), (base,))
        except TypeError:
            return None


def run_python(code, *args, timeout=120):
    """Runs `code` with `args` in a new interpreter like this one (with its
    lock as the build has it, whatever PYTHON_GIL says); fails unless it exits
    cleanly."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert done.returncode == 0, done.stderr
    return done


README = Path(__file__).resolve().parent.parent / "README.md"


def readme_blocks():
    """The python examples of the README (which is also the PyPI page), in order."""
    text = README.read_text(encoding="utf-8")
    blocks = re.findall(r"^```python\n(.*?)^```$", text, re.MULTILINE | re.DOTALL)
    assert blocks, "the README has no python example"
    return blocks


def run_readme():
    """Runs every python example of the README as written, in order, in one
    namespace, and returns that namespace."""
    namespace = {"__name__": "readme"}
    for number, block in enumerate(readme_blocks(), 1):
        exec(compile(block, f"{README.name}, python example {number}", "exec"), namespace)
    return namespace

"""Every function called with argument lists drawn from a wide pool of objects,
and with a table of chosen calls: each call must give what a plain-Python
rendering of the function gives, the same answer or the same exception, word
for word, and never anything else; a call that raises stores nothing."""

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from support import FUNCTIONS, NOT_A_TUPLE, NOT_A_TYPE, WRONG_COUNT, examples
from varn.libs import attrs

pytestmark = pytest.mark.no_leak_check  # hypothesis keeps growing state of its own


class Boom(Exception):
    pass


class StrSub(str):
    pass


class TupleSub(tuple):
    def __getitem__(self, index):
        raise Boom("never read through Python")


class Meta(type):
    meta_attr = 1


class WithMeta(metaclass=Meta):
    pass


# Both raise for public names only: the test framework looks up private ones
# (to print examples) and must not meet the exception.
class RaisesOnLookup:
    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        raise Boom(name)


class RaisesOnEveryLookup:
    def __getattribute__(self, name):
        if name.startswith("_"):
            return object.__getattribute__(self, name)
        raise Boom(name)


class PosingAsTuple:
    __class__ = tuple


POOL = [
    None,
    True,
    0,
    -7,
    2**70,
    1.5,
    1j,
    "real",
    "imag",
    "",
    "nope",
    StrSub("real"),
    b"real",
    (),
    ("real",),
    ("real", "imag"),
    ("nope", 5),
    (5,),
    ("real", 5),
    TupleSub(("real",)),
    TupleSub(("nope",)),
    [],
    ["real"],
    {"real": 1},
    int,
    type,
    object,
    Meta,
    WithMeta,
    TupleSub,
    RaisesOnLookup(),
    RaisesOnEveryLookup(),
    PosingAsTuple(),
    WithMeta(),
]


class Refused(Exception):
    """The interpreter refuses the call before the function runs."""


def all_present(obj, names):
    return all(hasattr(obj, name) for name in names)


def reference(name, args):
    """What the function should do with positional `args`, in plain Python."""
    if name == "is_primitive":
        if len(args) != 1:
            raise Refused
        obj = args[0]
        return obj is None or issubclass(type(obj), (bool, int, float, str, bytes))
    if name in ("cache_clear", "cache_size"):
        if args:
            raise Refused
        return None if name == "cache_clear" else 0
    if name == "has_attrs":
        if len(args) < 2:
            raise TypeError(WRONG_COUNT[name])
        return all_present(args[0], args[1:])
    if len(args) != 2:
        raise TypeError(WRONG_COUNT[name])
    if name == "conforms":
        return isinstance(*args)
    obj, shape = args
    if name == "type_attr_check" and not issubclass(type(obj), type):
        raise TypeError(NOT_A_TYPE)
    if not issubclass(type(shape), tuple):
        raise TypeError(NOT_A_TUPLE.format(name))
    return all_present(obj, tuple.__iter__(shape))


def outcome(call):
    try:
        return ("returned", call())
    except Exception as error:  # compared, not swallowed
        return ("raised", type(error), str(error))


def check(name, args, keyword):
    attrs.cache_clear()  # so that every answer is computed, not remembered
    function = getattr(attrs, name)
    if keyword is not None:
        with pytest.raises(TypeError, match="keyword argument"):
            function(*args, key=keyword)
        return
    expected = outcome(lambda: reference(name, args))
    if expected[:2] == ("raised", Refused):
        with pytest.raises(TypeError, match=rf"^(varn\.libs\.attrs\.)?{name}\(\) takes"):
            function(*args)
        return
    got = outcome(lambda: function(*args))
    assert got == expected
    assert attrs.cache_size() <= (1 if got[0] == "returned" else 0)


@settings(max_examples=examples(1500), deadline=None)
@given(
    name=st.sampled_from(FUNCTIONS),
    args=st.lists(st.sampled_from(POOL), max_size=4),
    keyword=st.none() | st.sampled_from(POOL),
)
def test_every_call_answers_or_raises_as_documented(name, args, keyword):
    check(name, args, keyword)


# Every refusal, of the module's own and of the interpreter's, made on every run.
CHOSEN = [
    ("attr_check", ()),
    ("attr_check", (WithMeta(),)),
    ("attr_check", (1, (), ())),
    ("attr_check", (1, ["x"])),
    ("attr_check", (1, "x")),
    ("attr_check", (1, None)),
    ("type_attr_check", ()),
    ("type_attr_check", (int,)),
    ("type_attr_check", (1, [], 3)),
    ("type_attr_check", (1, ["x"])),
    ("type_attr_check", (WithMeta(), ())),
    ("type_attr_check", (int, ["x"])),
    ("type_attr_check", (int, None)),
    ("has_shape", (1,)),
    ("has_shape", (1, ["real"])),
    ("conforms", (1,)),
    ("conforms", (1, int, int)),
    ("conforms", (1, "int")),
    ("conforms", (1, [int])),
    ("has_attrs", ()),
    ("has_attrs", (object(),)),
    ("is_primitive", ()),
    ("is_primitive", (1, 2)),
    ("cache_size", (1,)),
    ("cache_clear", (None,)),
]


def shown(arg):  # spelled alike by every process of a parallel run: no address
    return type(arg).__name__ if " at 0x" in repr(arg) else repr(arg)


CHOSEN_IDS = [f"{name}({', '.join(map(shown, args))})" for name, args in CHOSEN]


@pytest.mark.parametrize("name, args", CHOSEN, ids=CHOSEN_IDS)
def test_chosen_calls(name, args):
    check(name, args, None)


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("args", [(), (1, "real")], ids=["keyword only", "after positionals"])
def test_every_function_refuses_keywords(name, args):
    check(name, args, "real")

"""The benchmark's cases, shared by the side-by-side ratios (ratios.py) and
the instruction counts (instructions.py).

A case is (name, statement, prepare, floor): `prepare` puts the cache into the
state the case needs (it runs before each timing, since the cache is one per
process and other cases change it), and `floor` is the statement timed beside
it as the baseline: by default operator.is_(o, S1), the cheapest two-argument
call of the standard library; a loop over several keys gets the same loop
around operator.is_.
"""

SETUP = """
import abc, collections.abc, operator, random, types, typing, weakref
from varn.libs import attrs

class Thing:
    def __init__(self):
        self.a = self.b = self.c = self.d = 1
        self.e = self.f = self.g = self.h = 1

o = Thing()
S1 = ("a",)
S2 = ("a", "b")
S3 = ("a", "b", "c")
S8 = ("a", "b", "c", "d", "e", "f", "g", "h")
FILLERS = [tuple(["a"]) for _ in range(64)]
FRESH = [tuple(["a", "b", "c"]) for _ in range(64)]

def consecutive(count):
    # Tuples made one after another, as a module's constants are.
    return [tuple(["a"]) for _ in range(count)]

def scattered(count, seed=1):
    # Tuples picked at random among many made between other objects, so that
    # their addresses lie all over the heap.
    rng = random.Random(seed)
    pool = []
    for _ in range(4000):
        pool.append(tuple(["a"]))
        pool.append([0] * rng.randrange(1, 40))
    return rng.sample(pool[::2], count)

ROTATIONS = {(layout, n): shapes(n)
             for layout, shapes in (("consecutive", consecutive), ("scattered", scattered))
             for n in (1, 2, 4, 8, 16, 32, 64)}

@typing.runtime_checkable
class P3(typing.Protocol):
    a: int
    b: int
    c: int

class A3(abc.ABC):
    @classmethod
    def __subclasshook__(cls, other):
        return all(hasattr(other, n) for n in ("a", "b", "c")) or NotImplemented

_memo = {}
def memo_check(obj, shape):
    key = (type(obj), shape)
    try:
        return _memo[key]
    except KeyError:
        answer = _memo[key] = all(hasattr(obj, n) for n in shape)
        return answer

# A duck-array test as array libraries write it, and the same test on cached
# shapes kept at module level; an array-like object and a plain one.
class DuckArray:
    ndim, shape, dtype = 1, (3,), "f8"
    def __array_function__(self, func, types, args, kwargs): ...
    def __array_ufunc__(self, ufunc, method, *inputs, **kwargs): ...

duck = DuckArray()

def is_duck_array_hasattr(x):
    return (hasattr(x, "ndim") and hasattr(x, "shape") and hasattr(x, "dtype")
            and ((hasattr(x, "__array_function__") and hasattr(x, "__array_ufunc__"))
                 or hasattr(x, "__array_namespace__")))

ARRAY_LIKE = ("ndim", "shape", "dtype")
NEP18 = ("__array_function__", "__array_ufunc__")
NEP47 = ("__array_namespace__",)

def is_duck_array_attrs(x):
    return (attrs.attr_check(x, ARRAY_LIKE)
            and (attrs.attr_check(x, NEP18) or attrs.attr_check(x, NEP47)))

# The README's recipe for classes and forwarding proxies, and the helper it
# would be without its type test.
def check_shape(obj, shape):
    return attrs.attr_check(obj, shape)

# The recipe that earlier READMEs gave for classes and forwarding proxies.
FORWARDING = (weakref.ProxyType, weakref.CallableProxyType)

def recipe(obj, shape):
    kind = type(obj)
    if kind in FORWARDING:
        return attrs.has_attrs(obj, *shape)
    if issubclass(kind, type):
        return attrs.type_attr_check(obj, shape)
    return attrs.attr_check(obj, shape)

# has_shape's cases: an object whose class settles the names (methods), one
# whose type lacks them (an int), a class asked about itself, and objects that
# only they can answer for (a function's own attribute, a namespace's, an
# ordinary instance lacking the name).
class Methods:
    def a(self): ...
    def b(self): ...
    def c(self): ...

m = Methods()
SN = ("nope",)

def function(): ...
function.jinja_pass_arg = True
JINJA = ("jinja_pass_arg",)
namespace = types.SimpleNamespace(a=1)

# Where the object decides, has_shape against one hasattr with the same name,
# both bound alike (as locals), one name each.
has_shape = attrs.has_shape
hasattr_ = hasattr
# conforms against isinstance where isinstance is the baseline, bound alike.
conforms, isinstance_ = attrs.conforms, isinstance
SP = ("p",)
SNAME = ("__name__",)
SSN = ("SimpleNamespace",)
SV = ("value",)
SM = ("m",)

class WithProperty:
    @property
    def p(self):
        return 1

class WithGetattr:
    def __getattr__(self, name):
        raise AttributeError(name)

class Gains:  # a value of a class that may gain __get__ is looked up each call
    pass

class WithValue:
    value = Gains()

class Counted:
    # Counts its instances on the class: each instance changes the class, and
    # after about a thousand its version tags have run out.
    made = 0
    def __init__(self):
        Counted.made += 1
    def m(self): ...

for _ in range(1100):
    Counted()
pr, g, bound, counted = WithProperty(), WithGetattr(), m.a, Counted()

# conforms's cases: a three-method protocol that Methods matches, an
# instance lacking the methods (whose dictionary is read each call, as it
# could hold them) and one without a dictionary, a data member held by the
# instance, a nominal subclass, and two of the standard library's ABCs.
@typing.runtime_checkable
class Closable3(typing.Protocol):
    def a(self): ...
    def b(self): ...
    def c(self): ...

class Bare:
    pass

class Slotted:
    __slots__ = ()

@typing.runtime_checkable
class Named(typing.Protocol):
    name: str

class Holder:
    def __init__(self):
        self.name = "n"

class Base:
    pass

class Derived(Base):
    pass

class Explicit(Closable3):  # a nominal subclass of the protocol
    def a(self): ...
    def b(self): ...
    def c(self): ...

bare, slotted, holder, derived, mapping = Bare(), Slotted(), Holder(), Derived(), {}
explicit = Explicit()
SupportsIndex, Mapping = typing.SupportsIndex, collections.abc.Mapping
CLASSES_OF_ONE = (int, Closable3)
FRESH_MATCHES = [type(f"Fresh{i}", (Methods,), {})() for i in range(64)]

def fill(count):
    for shape in FILLERS[:count]:
        attrs.attr_check(o, shape)

def prepare_rotation(shapes):
    attrs.cache_clear()
    for shape in shapes:
        attrs.attr_check(o, shape)
"""

FLOOR = "operator.is_(o, S1)"
FLOOR_NAME = "floor: operator.is_(o, S1)"


def rotation(layout, n):
    """N keys in rotation: one object checked against N shapes in turn."""
    shapes = f"ROTATIONS[{layout!r}, {n}]"
    return (
        f"attr_check hit, {n} keys in rotation, {layout}",
        f"for s in {shapes}: attrs.attr_check(o, s)",
        f"prepare_rotation({shapes})",
        f"for s in {shapes}: operator.is_(o, s)",
    )


CASES = [
    ("attr_check hit, 1 name", "attrs.attr_check(o, S1)", "attrs.attr_check(o, S1)", FLOOR),
    ("attr_check hit, 2 names", "attrs.attr_check(o, S2)", "attrs.attr_check(o, S2)", FLOOR),
    ("attr_check hit, 3 names", "attrs.attr_check(o, S3)", "attrs.attr_check(o, S3)", FLOOR),
    ("attr_check hit, 8 names", "attrs.attr_check(o, S8)", "attrs.attr_check(o, S8)", FLOOR),
    (
        "type_attr_check hit",
        "attrs.type_attr_check(Thing, S1)",
        "attrs.type_attr_check(Thing, S1)",
        FLOOR,
    ),
    (
        "attr_check hit, 64 entries stored",
        "attrs.attr_check(o, S1)",
        "attrs.attr_check(o, S1); fill(63)",
        FLOOR,
    ),
    *[
        rotation(layout, n)
        for layout in ("consecutive", "scattered")
        for n in (1, 2, 4, 8, 16, 32, 64)
    ],
    ("cache_clear(), empty cache", "attrs.cache_clear()", "", FLOOR),
    (
        "first check of a new pair",
        "for s in FRESH: attrs.attr_check(o, s)",
        "",
        "for s in FRESH: attrs.has_attrs(o, 'a', 'b', 'c')",
    ),
    (
        "attr_check miss, pool full, 3 names",
        "attrs.attr_check(o, S3)",
        "fill(64)",
        "attrs.has_attrs(o, 'a', 'b', 'c')",
    ),
    ("has_attrs(o, 'a', 'b', 'c')", "attrs.has_attrs(o, 'a', 'b', 'c')", "", FLOOR),
    ("hasattr(o, 'a')", "hasattr(o, 'a')", "", FLOOR),
    (
        "hasattr chain, 3 names",
        "hasattr(o, 'a') and hasattr(o, 'b') and hasattr(o, 'c')",
        "",
        FLOOR,
    ),
    ("all(hasattr(o, n) for n in S3)", "all(hasattr(o, n) for n in S3)", "", FLOOR),
    ("dict memo, inline: _memo[type(o), S3]", "_memo[type(o), S3]", "memo_check(o, S3)", FLOOR),
    ("dict memo, helper: memo_check(o, S3)", "memo_check(o, S3)", "memo_check(o, S3)", FLOOR),
    ("isinstance(o, runtime_checkable Protocol)", "isinstance(o, P3)", "", FLOOR),
    ("isinstance(o, ABC with __subclasshook__)", "isinstance(o, A3)", "isinstance(o, A3)", FLOOR),
    ("duck-array test, hasattr chain, array", "is_duck_array_hasattr(duck)", "", FLOOR),
    (
        "duck-array test, attr_check, array",
        "is_duck_array_attrs(duck)",
        "is_duck_array_attrs(duck)",
        FLOOR,
    ),
    ("duck-array test, hasattr chain, plain object", "is_duck_array_hasattr(o)", "", FLOOR),
    (
        "duck-array test, attr_check, plain object",
        "is_duck_array_attrs(o)",
        "is_duck_array_attrs(o)",
        FLOOR,
    ),
    (
        "helper calling attr_check: check_shape(o, S3), hit",
        "check_shape(o, S3)",
        "check_shape(o, S3)",
        FLOOR,
    ),
    ("earlier recipe: recipe(m, S3), hit", "recipe(m, S3)", "recipe(m, S3)", FLOOR),
    ("has_shape hit, methods, 3 names", "attrs.has_shape(m, S3)", "attrs.has_shape(m, S3)", FLOOR),
    (
        "has_shape hit, int lacking the names",
        "attrs.has_shape(1, S3)",
        "attrs.has_shape(1, S3)",
        FLOOR,
    ),
    (
        "has_shape hit, class asked about itself",
        "attrs.has_shape(Methods, S3)",
        "attrs.has_shape(Methods, S3)",
        FLOOR,
    ),
    (
        "has_shape, a function's own attribute",
        "attrs.has_shape(function, JINJA)",
        "attrs.has_shape(function, JINJA)",
        "attrs.has_attrs(function, 'jinja_pass_arg')",
    ),
    (
        "has_shape, a SimpleNamespace's attribute",
        "attrs.has_shape(namespace, S1)",
        "attrs.has_shape(namespace, S1)",
        "attrs.has_attrs(namespace, 'a')",
    ),
    (
        "has_shape, an instance lacking the name",
        "attrs.has_shape(o, SN)",
        "attrs.has_shape(o, SN)",
        "hasattr(o, 'nope')",
    ),
    *[
        (
            f"has_shape against hasattr, {kind}",
            f"has_shape({obj}, {shape})",
            "",
            f"hasattr_({obj}, {name!r})",
        )
        for kind, obj, shape, name in [
            ("an instance lacking the name", "o", "SN", "nope"),
            ("an instance holding it", "o", "S1", "a"),
            ("a property", "pr", "SP", "p"),
            ("a getset descriptor", "function", "SNAME", "__name__"),
            ("a class with __getattr__", "g", "SN", "nope"),
            ("a bound method", "bound", "JINJA", "jinja_pass_arg"),
            ("a module attribute", "types", "SSN", "SimpleNamespace"),
            ("a class's mutable attribute, asked of the class", "WithValue", "SV", "value"),
            ("a class out of version tags", "counted", "SM", "m"),
        ]
    ],
    (
        "hasattr chain, 3 methods",
        "hasattr(m, 'a') and hasattr(m, 'b') and hasattr(m, 'c')",
        "",
        FLOOR,
    ),
    ("is_primitive(o)", "attrs.is_primitive(o)", "", FLOOR),
    (
        "isinstance(o, (int, float, str, bytes, type(None)))",
        "isinstance(o, (int, float, str, bytes, type(None)))",
        "",
        FLOOR,
    ),
    ("is_primitive('s')", "attrs.is_primitive('s')", "", FLOOR),
    (
        "isinstance('s', (int, float, str, bytes, type(None)))",
        "isinstance('s', (int, float, str, bytes, type(None)))",
        "",
        FLOOR,
    ),
]


def conforms_pair(name, obj, cls):
    """conforms on a hit, and isinstance beside it, both against the floor."""
    return [
        (
            f"conforms hit, {name}",
            f"attrs.conforms({obj}, {cls})",
            f"attrs.conforms({obj}, {cls})",
            FLOOR,
        ),
        (f"isinstance, {name}", f"isinstance({obj}, {cls})", f"isinstance({obj}, {cls})", FLOOR),
    ]


CONFORMS_PAIRS = [
    ("protocol match", "m", "Closable3"),
    ("protocol miss, instance dictionary read", "bare", "Closable3"),
    ("protocol miss, no instance dictionary", "slotted", "Closable3"),
    ("data member held by the instance", "holder", "Named"),
    ("nominal subclass", "derived", "Base"),
    ("nominal subclass of a protocol", "explicit", "Closable3"),
    ("SupportsIndex on an int", "1", "SupportsIndex"),
    ("Mapping on a dict", "mapping", "Mapping"),
]

CASES += [case for pair in CONFORMS_PAIRS for case in conforms_pair(*pair)]
CASES += [
    (
        "conforms, first sight of 64 pairs",
        "for x in FRESH_MATCHES: conforms(x, Closable3)",
        "",
        "for x in FRESH_MATCHES: isinstance_(x, Closable3)",
    ),
    (
        # The first sight only noted each pair: this one reads the types.
        "conforms, second sight of 64 pairs",
        "for x in FRESH_MATCHES: conforms(x, Closable3)",
        "for x in FRESH_MATCHES: conforms(x, Closable3)",
        "for x in FRESH_MATCHES: isinstance_(x, Closable3)",
    ),
    (
        "conforms, never remembered (a tuple)",
        "conforms(m, CLASSES_OF_ONE)",
        "",
        "isinstance_(m, CLASSES_OF_ONE)",
    ),
]

# Cases that can run only once after their preparation: each timing runs the
# statement once, right after preparing.
ONCE = {
    "first check of a new pair",
    "conforms, first sight of 64 pairs",
    "conforms, second sight of 64 pairs",
}

# Cases whose baseline is has_attrs, or hasattr, with the same names rather
# than the floor.
AGAINST_HAS_ATTRS = {name for name, _, _, floor in CASES if "has_attrs" in floor}
AGAINST_HASATTR = {
    name for name, _, _, floor in CASES if floor.startswith(("hasattr(", "hasattr_("))
}
AGAINST_ISINSTANCE = {
    name for name, _, _, floor in CASES if "isinstance" in floor and name.startswith("conforms")
}

# (case, required ratio to its baseline): upper bounds read off the run.
TARGETS = [
    ("attr_check hit, 1 name", 1.06),
    ("type_attr_check hit", 1.06),
    ("attr_check hit, 8 names", 1.10),
    ("attr_check hit, 64 entries stored", 1.10),
    *[
        (rotation(layout, n)[0], 1.10)
        for layout in ("consecutive", "scattered")
        for n in (1, 2, 4, 8, 16, 32, 64)
    ],
    ("cache_clear(), empty cache", 2.0),
    ("first check of a new pair", 1.2),
    ("attr_check miss, pool full, 3 names", 1.1),
    ("has_shape hit, methods, 3 names", 1.10),
    ("has_shape hit, int lacking the names", 1.10),
    ("has_shape hit, class asked about itself", 1.10),
    ("has_shape, a function's own attribute", 1.0),
    ("has_shape, a SimpleNamespace's attribute", 1.0),
    ("has_shape, an instance lacking the name", 1.10),
    *[(name, 1.08) for name, _, _, _ in CASES if name.startswith("has_shape against hasattr")],
    ("conforms hit, protocol match", 1.15),
    ("conforms hit, protocol miss, no instance dictionary", 1.15),
    ("conforms hit, nominal subclass", 1.15),
    ("conforms hit, nominal subclass of a protocol", 1.15),
    ("conforms hit, SupportsIndex on an int", 1.15),
    ("conforms hit, Mapping on a dict", 1.15),
    ("conforms hit, protocol miss, instance dictionary read", 2.5),
    ("conforms hit, data member held by the instance", 2.5),
    ("conforms, first sight of 64 pairs", 1.2),
    ("conforms, never remembered (a tuple)", 1.2),
]

# (faster case, slower case, required speed-up), both read against the floor.
SPEEDUPS = [
    ("attr_check hit, 3 names", "isinstance(o, runtime_checkable Protocol)", 10),
    ("attr_check hit, 3 names", "isinstance(o, ABC with __subclasshook__)", 8),
    ("attr_check hit, 3 names", "dict memo, helper: memo_check(o, S3)", 5),
    ("attr_check hit, 3 names", "dict memo, inline: _memo[type(o), S3]", 5),
    ("has_attrs(o, 'a', 'b', 'c')", "hasattr chain, 3 names", 1.4),
    ("has_shape hit, methods, 3 names", "hasattr chain, 3 methods", 4),
    ("has_shape hit, methods, 3 names", "earlier recipe: recipe(m, S3), hit", 3),
    ("is_primitive(o)", "isinstance(o, (int, float, str, bytes, type(None)))", 8),
    ("is_primitive('s')", "isinstance('s', (int, float, str, bytes, type(None)))", 8),
    ("conforms hit, protocol match", "isinstance, protocol match", 4),
    (
        "conforms hit, nominal subclass of a protocol",
        "isinstance, nominal subclass of a protocol",
        4,
    ),
    (
        "conforms hit, protocol miss, instance dictionary read",
        "isinstance, protocol miss, instance dictionary read",
        30,
    ),
    (
        "conforms hit, data member held by the instance",
        "isinstance, data member held by the instance",
        10,
    ),
    ("conforms hit, SupportsIndex on an int", "isinstance, SupportsIndex on an int", 3.5),
    ("conforms hit, Mapping on a dict", "isinstance, Mapping on a dict", 2.5),
]

# The README's table: what users write instead, beside the call of the module
# that replaces it, as (what they write, its case, the call, its case).
COMPARISONS = [
    (
        "`hasattr(o, 'a') and hasattr(o, 'b') and hasattr(o, 'c')`, methods",
        "hasattr chain, 3 methods",
        "`has_shape(o, S3)`",
        "has_shape hit, methods, 3 names",
    ),
    (
        "`hasattr(o, 'a') and hasattr(o, 'b') and hasattr(o, 'c')`, instance attributes",
        "hasattr chain, 3 names",
        "`attr_check(o, S3)`",
        "attr_check hit, 3 names",
    ),
    (
        "`all(hasattr(o, n) for n in S3)`",
        "all(hasattr(o, n) for n in S3)",
        "`attr_check(o, S3)`",
        "attr_check hit, 3 names",
    ),
    (
        "`_memo[type(o), S3]`, a dict memo inline",
        "dict memo, inline: _memo[type(o), S3]",
        "`attr_check(o, S3)`",
        "attr_check hit, 3 names",
    ),
    (
        "`memo_check(o, S3)`, a dict memo in a helper",
        "dict memo, helper: memo_check(o, S3)",
        "`attr_check(o, S3)`",
        "attr_check hit, 3 names",
    ),
    (
        "`isinstance(o, P3)`, a `runtime_checkable` Protocol",
        "isinstance(o, runtime_checkable Protocol)",
        "`attr_check(o, S3)`",
        "attr_check hit, 3 names",
    ),
    (
        "`isinstance(o, A3)`, an ABC with `__subclasshook__`",
        "isinstance(o, ABC with __subclasshook__)",
        "`attr_check(o, S3)`",
        "attr_check hit, 3 names",
    ),
    (
        "a duck-array test of `hasattr` calls, on an array",
        "duck-array test, hasattr chain, array",
        "the same test of `attr_check` calls",
        "duck-array test, attr_check, array",
    ),
    (
        "a duck-array test of `hasattr` calls, on another object",
        "duck-array test, hasattr chain, plain object",
        "the same test of `attr_check` calls",
        "duck-array test, attr_check, plain object",
    ),
    (
        "`hasattr(o, 'a') and hasattr(o, 'b') and hasattr(o, 'c')`",
        "hasattr chain, 3 names",
        "`has_attrs(o, 'a', 'b', 'c')`, uncached",
        "has_attrs(o, 'a', 'b', 'c')",
    ),
    (
        "`isinstance(o, (int, float, str, bytes, type(None)))`",
        "isinstance(o, (int, float, str, bytes, type(None)))",
        "`is_primitive(o)`",
        "is_primitive(o)",
    ),
]

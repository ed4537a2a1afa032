"""has_shape: always what the hasattr chain answers, for every kind of
attribute, after every change to the class, however often it is asked."""

import collections
import functools
import sys
import sysconfig
import types
import weakref

import pytest

from support import fresh, immutable_subclass, lending_partial
from varn.libs import attrs


def chain(obj, shape):
    """The reference: hasattr over each name in turn."""
    return all(hasattr(obj, name) for name in shape)


def outcome(call):
    try:
        return ("returned", call())
    except Exception as error:  # compared, not swallowed
        return ("raised", type(error), str(error))


def assert_agrees(obj, shape, calls=3):
    """has_shape answers as the chain does, the first time and from memory."""
    expected = outcome(lambda: chain(obj, shape))
    for _ in range(calls):
        assert outcome(lambda: attrs.has_shape(obj, shape)) == expected
    return expected[1]  # the answer, or the type of the exception


class Getter:
    """A descriptor class that may gain a __get__ later."""


class Kinds:
    plain = 1
    none = None
    text = "x"
    value = Getter()

    def method(self):
        return 1

    @classmethod
    def cls_method(cls):
        return 1

    @staticmethod
    def static():
        return 1

    @property
    def prop(self):
        return 1

    @property
    def prop_missing(self):
        raise AttributeError("prop_missing")

    @property
    def prop_raising(self):
        raise ValueError("from a property")

    @functools.cached_property
    def cached(self):
        raise AttributeError("cached")

    borrowed_upper = str.upper  # a method descriptor of another class
    module = types  # a module's __class__ may be reassigned


class ClassMethodWithGet(classmethod):
    def __get__(self, obj, owner=None):
        raise AttributeError("overridden")


class Overridden:
    trap = ClassMethodWithGet(lambda cls: 1)


class Slotted:
    __slots__ = ("set_slot", "unset_slot")

    def __init__(self):
        self.set_slot = 1


class Sometimes:
    def __init__(self, with_x):
        if with_x:
            self.x = 1


class Dynamic:
    def __init__(self, answers):
        self.answers = answers

    def __getattr__(self, name):
        if name in self.answers:
            return 1
        raise AttributeError(name)


class Meta(type):
    meta_plain = 1

    @property
    def meta_prop(cls):
        return 1

    def meta_method(cls):
        return 1


class WithMeta(metaclass=Meta):
    own = 1
    meta_prop = "shadowed by the metaclass's data descriptor"


class MetaGetattr(type):
    def __getattr__(cls, name):
        if name == "virtual":
            return 1
        raise AttributeError(name)


class WithMetaGetattr(metaclass=MetaGetattr):
    own = 1


def function_with(**own):
    def function():
        pass

    function.__dict__.update(own)
    return function


Point = collections.namedtuple("Point", "x y")


class StrUpper(str):
    pass


KINDS = [
    # instances: names that the class settles
    ("plain values", Kinds(), ("plain", "none", "text"), True),
    ("methods", Kinds(), ("method", "cls_method", "static", "__init__", "__eq__"), True),
    ("missing on a class with __dict__", Kinds(), ("plain", "nope"), False),
    ("value of a mutable class", Kinds(), ("value",), True),
    ("module value", Kinds(), ("module",), True),
    # instances: names only the object can tell
    ("property", Kinds(), ("prop",), True),
    ("property raising AttributeError", Kinds(), ("plain", "prop_missing"), False),
    ("property raising", Kinds(), ("plain", "prop_raising"), ValueError),
    ("cached_property raising AttributeError", Kinds(), ("cached",), False),
    ("foreign method descriptor", Kinds(), ("borrowed_upper",), TypeError),
    ("foreign method descriptor on its own class", StrUpper("a"), ("upper", "lower"), True),
    ("classmethod subclass with __get__", Overridden(), ("trap",), False),
    ("set slot", Slotted(), ("set_slot",), True),
    ("unset slot", Slotted(), ("set_slot", "unset_slot"), False),
    ("absent from a slotted class", Slotted(), ("nope",), False),
    ("instance attribute present", Sometimes(True), ("x",), True),
    ("instance attribute absent", Sometimes(False), ("x",), False),
    ("__getattr__ answering", Dynamic({"a"}), ("a",), True),
    ("__getattr__ refusing", Dynamic(set()), ("a",), False),
    ("function's own attribute", function_with(jinja_pass_arg=1), ("jinja_pass_arg",), True),
    ("function without it", function_with(), ("jinja_pass_arg",), False),
    ("function's own and type's", function_with(a=1), ("__call__", "a", "__name__"), True),
    ("namespace", types.SimpleNamespace(a=1), ("a",), True),
    ("namespace without it", types.SimpleNamespace(a=1), ("a", "b"), False),
    ("module", types, ("SimpleNamespace",), True),
    ("module without it", types, ("nope",), False),
    ("namedtuple fields", Point(1, 2), ("x", "y", "_asdict"), True),
    ("int", 1, ("real", "imag", "bit_length"), True),
    ("int lacking", 1, ("real", "nope"), False),
    ("str lacking", "s", ("nope",), False),
    ("tuple", (), ("count", "index"), True),
    ("None", None, ("__class__",), True),
    ("bound method forwards", Kinds().method, ("__func__", "__self__"), True),
    ("bound method lacking", Kinds().method, ("jinja_pass_arg",), False),
    ("weakref proxy", weakref.proxy(Kinds), ("plain",), True),
    ("weakref proxy lacking", weakref.proxy(Kinds), ("nope",), False),
    # order: the first missing name ends the lookups
    ("raising after missing", Kinds(), ("nope", "prop_raising"), False),
    ("missing after raising", Slotted(), ("unset_slot", "nope"), False),
    ("non-str name after missing", 1, ("nope", 5), False),
    ("non-str name first", 1, (5, "nope"), TypeError),
    ("str subclass name", 1, (StrUpper("real"),), True),
    ("repeated name", Kinds(), ("plain", "plain"), True),
    ("empty shape", object(), (), True),
    # classes asked about themselves
    ("class: its methods and values", Kinds, ("method", "prop", "plain", "cls_method"), True),
    ("class: instance-only attribute", Sometimes, ("x",), False),
    ("class: cached_property", Kinds, ("cached",), True),
    ("class: metaclass attributes", WithMeta, ("own", "meta_plain", "meta_method", "mro"), True),
    ("class: metaclass data descriptor first", WithMeta, ("meta_prop",), True),
    ("class: missing", WithMeta, ("own", "nope"), False),
    ("class: metaclass __getattr__", WithMetaGetattr, ("own", "virtual"), True),
    ("class: metaclass __getattr__ refusing", WithMetaGetattr, ("nope",), False),
    ("class: builtin", int, ("from_bytes", "real", "__add__"), True),
    ("class: builtin lacking", dict, ("fromkeys", "nope"), False),
    ("class: a metaclass itself", type, ("mro", "__subclasses__"), True),
]


@pytest.mark.parametrize(
    "obj, shape, expected", [case[1:] for case in KINDS], ids=[case[0] for case in KINDS]
)
def test_answers_as_the_hasattr_chain(obj, shape, expected):
    assert assert_agrees(obj, shape) == expected
    assert attrs.cache_size() == 0  # has_shape's memory is its own


@pytest.mark.parametrize(
    "one, other, shape",
    [
        (Sometimes(True), Sometimes(False), ("x",)),
        (Dynamic({"a"}), Dynamic(set()), ("a",)),
        (function_with(a=1), function_with(), ("a",)),
        (types.SimpleNamespace(a=1), types.SimpleNamespace(), ("a",)),
        (Slotted(), Slotted.__new__(Slotted), ("set_slot",)),
        (weakref.proxy(Kinds), weakref.proxy(Slotted), ("plain",)),
        (Kinds, Slotted, ("plain",)),
        (Kinds, Kinds(), ("cached",)),
    ],
)
def test_objects_of_one_type_answer_each_for_itself(one, other, shape):
    for _ in range(3):
        assert attrs.has_shape(one, shape) is True
        assert attrs.has_shape(other, shape) is False


def mutable_classes():
    class Base:
        inherited = 1

    class Leaf(Base):
        own = 1
        value = type("Value", (), {})()  # of a class that may gain __get__
        module = types.ModuleType("m")  # whose __class__ may be reassigned

    class Other:
        pass

    class Mutable:
        pass

    frozen = immutable_subclass(Mutable)
    if frozen is not None:
        Leaf.frozen = frozen()  # immutable, but its base is not
    return types.SimpleNamespace(base=Base, leaf=Leaf, other=Other, obj=Leaf())


def gain_get(value):
    def __get__(self, obj, owner=None):
        raise AttributeError("gained __get__")

    type(value).__get__ = __get__


def base_gains_get(value):
    if value is None:
        pytest.skip("this interpreter makes no immutable type with a mutable base")
    gain_get(type(value).__base__())


def turn_descriptor(module):
    class Raising(types.ModuleType):
        def __get__(self, obj, owner=None):
            raise AttributeError("module turned descriptor")

    module.__class__ = Raising


# Each mutation happens after the answer was remembered; the next call sees it.
MUTATIONS = [
    ("class gains the name", lambda c: setattr(c.leaf, "new", 1), ("own", "new")),
    ("class loses the name", lambda c: delattr(c.leaf, "own"), ("own",)),
    ("base gains the name", lambda c: setattr(c.base, "new", 1), ("new",)),
    ("base loses the name", lambda c: delattr(c.base, "inherited"), ("inherited",)),
    (
        "base gains a raising property",
        lambda c: setattr(c.base, "inherited", property(lambda self: 1 / 0)),
        ("inherited",),
    ),
    (
        "class gains __getattr__",
        lambda c: setattr(c.leaf, "__getattr__", lambda self, name: 1),
        ("nope",),
    ),
    ("__bases__ reassigned", lambda c: setattr(c.leaf, "__bases__", (c.other,)), ("inherited",)),
    ("__class__ reassigned", lambda c: setattr(c.obj, "__class__", c.other), ("own",)),
    ("instance gains the name", lambda c: setattr(c.obj, "late", 1), ("own", "late")),
    ("value's class gains __get__", lambda c: gain_get(c.leaf.value), ("value",)),
    ("module value turns descriptor", lambda c: turn_descriptor(c.leaf.module), ("module",)),
    (
        "immutable value's mutable base gains __get__",
        lambda c: base_gains_get(vars(c.leaf).get("frozen")),
        ("frozen",),
    ),
]


@pytest.mark.parametrize("asked", ["instance", "class"])
@pytest.mark.parametrize(
    "mutate, shape", [case[1:] for case in MUTATIONS], ids=[case[0] for case in MUTATIONS]
)
def test_a_change_is_seen_at_the_next_call(asked, mutate, shape):
    classes = mutable_classes()
    target = classes.obj if asked == "instance" else classes.leaf
    assert_agrees(target, shape)
    mutate(classes)
    assert_agrees(target, shape)


def become_data_descriptor(value):
    def __get__(self, obj, owner=None):
        raise AttributeError("now a data descriptor")

    type(value).__get__ = __get__
    type(value).__set__ = lambda self, obj, new: None


@pytest.mark.parametrize(
    "mutate, shape",
    [
        (lambda meta: setattr(meta, "own", property(lambda cls: 1 / 0)), ("own",)),
        (lambda meta: setattr(meta, "__getattr__", lambda cls, name: 1), ("nope",)),
        (lambda meta: setattr(meta, "late", 1), ("late",)),
        (lambda meta: delattr(meta, "meta_attr"), ("meta_attr",)),
        # Neither the class's tag nor the metaclass's changes.
        (lambda meta: become_data_descriptor(meta.shadowed), ("shadowed",)),
    ],
    ids=[
        "data descriptor",
        "__getattr__",
        "gains a name",
        "loses a name",
        "value's class turns data descriptor",
    ],
)
def test_a_change_to_the_metaclass_is_seen_at_the_next_call(mutate, shape):
    value = type("Value", (), {})()  # of an ordinary class, which may gain __get__
    meta = type("Meta", (type,), {"meta_attr": 1, "shadowed": value})
    cls = meta("C", (), {"own": 1, "shadowed": lambda self: 1})
    assert_agrees(cls, shape)
    mutate(meta)
    assert_agrees(cls, shape)


def world_changed_by_a_lookup(change):
    """A fresh class A (with base Base and metaclass Meta) whose property `p`
    calls change(world, self) once armed, and an instance of it; the names
    after p in each case's shape are what the change is about."""
    world = types.SimpleNamespace(armed=False)

    class Meta(type):
        @property
        def meta_p(cls):
            if world.armed:
                change(world, cls)
            return 1

    class Base(metaclass=Meta):
        def inherited(self):
            return 1

    class A(Base):
        own = 1

        def m(self):
            return 1

        @property
        def p(self):
            if world.armed:
                change(world, self)
            return 1

    class B:
        pass

    class Slotted:
        __slots__ = ()
        p = A.p

    class Error(Exception):
        p = A.p

    error = Error()
    error.later = 1  # only in the instance dict
    world.__dict__.update(meta=Meta, base=Base, a=A, b=B, slotted=Slotted, error=Error)
    world.targets = {"instance": A(), "class": A, "slotted": Slotted(), "error": error}
    return world


def raising_descriptor():
    def fail(self):
        raise AttributeError("added by the lookup")

    return property(fail)


# Each change is made by the lookup of the shape's first name, after the type
# was analysed (and, the second time, remembered).
CHANGED_BY_A_LOOKUP = [
    ("deletes a later method", "instance", lambda w, o: delattr(w.a, "m"), ("p", "m")),
    (
        "deletes it on a base",
        "instance",
        lambda w, o: delattr(w.base, "inherited"),
        ("p", "inherited"),
    ),
    ("moves the object", "instance", lambda w, o: setattr(o, "__class__", w.b), ("p", "m")),
    (
        "reassigns __bases__",
        "instance",
        lambda w, o: setattr(w.a, "__bases__", (w.b,)),
        ("p", "inherited"),
    ),
    (
        "adds a name a slotted class lacked",
        "slotted",
        lambda w, o: setattr(w.slotted, "q", 1),
        ("p", "q"),
    ),
    (
        "shadows the instance dict",
        "error",
        lambda w, o: setattr(w.error, "later", raising_descriptor()),
        ("p", "later"),
    ),
    (
        "metaclass property deletes the class's own",
        "class",
        lambda w, cls: delattr(w.a, "own"),
        ("meta_p", "own"),
    ),
    (
        "metaclass property deletes a metaclass method",
        "class",
        lambda w, cls: setattr(w.meta, "mro", property(raising_descriptor().fget)),
        ("meta_p", "mro"),
    ),
]


@pytest.mark.parametrize("remembered", [False, True], ids=["learning", "remembered"])
@pytest.mark.parametrize(
    "target, change, shape",
    [case[1:] for case in CHANGED_BY_A_LOOKUP],
    ids=[case[0] for case in CHANGED_BY_A_LOOKUP],
)
def test_a_change_made_by_a_lookup_is_seen_by_the_next_name(remembered, target, change, shape):
    answers = []
    for check in (chain, attrs.has_shape):
        world = world_changed_by_a_lookup(change)
        obj = world.targets[target]
        if remembered:
            check(obj, shape)
        world.armed = True
        answers.append(outcome(lambda: check(obj, shape)))  # noqa: B023
        world.armed = False
        answers.append(outcome(lambda: check(obj, shape)))  # noqa: B023
    assert answers[2:] == answers[:2]


@pytest.mark.parametrize("then", ["kept", "deleted"], ids=["mro() kept", "mro() deleted after"])
@pytest.mark.parametrize("asked", ["instance", "class"])
def test_a_class_that_only_a_custom_mro_lists_is_watched(asked, then):
    # Outside is no base of C, so a change to it does not reach C's tag on
    # releases that hand such a type a tag at all, even once the metaclass
    # that made the MRO no longer overrides mro().
    class Outside:
        def foo(self):
            return 1

    class Meta(type):
        def mro(cls):
            return [cls, Outside, object]

    class C(metaclass=Meta):
        pass

    if then == "deleted":
        del Meta.mro
    target = C() if asked == "instance" else C
    assert assert_agrees(target, ("foo",)) is True
    del Outside.foo
    (getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache)()
    assert assert_agrees(target, ("foo",)) is False


def eq_runs(change, equal=True):
    """A str subclass whose __eq__ calls change() once armed: a class
    dictionary keyed by one compares it with a name of equal hash.  Unless
    `equal`, it equals nothing, and only collides."""

    class Key(str):
        armed = False
        __hash__ = str.__hash__

        def __eq__(self, other):
            if Key.armed:
                change()
            return equal and str.__eq__(self, other)

    return Key


def world_with_a_str_subclass_key(where):
    """A class C, one of whose dictionaries (or its metaclass's) has a key
    of a str subclass whose __eq__ deletes C.x, and an instance of it."""
    world = types.SimpleNamespace()
    key = eq_runs(
        lambda: world.cls.__dict__.get("x") and delattr(world.cls, "x"), where != "metaclass"
    )
    if where == "metaclass":
        meta = type("Meta", (type,), {key("mro"): None})  # never read by the chain
        world.cls = meta("C", (), {"x": 1, "m": lambda self: 1})
    else:
        base = type("Base", (), {key("m"): lambda self: 1})
        world.cls = type("C", (base,), {"x": 1})
    key.armed = True
    world.obj = world.cls()
    return world


@pytest.mark.parametrize("where", ["class", "metaclass"])
@pytest.mark.parametrize("shape", [("m", "x"), ("x", "m", "x")])
def test_a_str_subclass_key_runs_only_where_the_chain_runs_it(where, shape):
    # Looking up its name in the dictionary runs the key's __eq__, as often
    # as the lookups run: never more, as an analysis that read the
    # dictionaries would.
    answers = []
    for check in (chain, attrs.has_shape):
        world = world_with_a_str_subclass_key(where)
        answers.append([outcome(lambda: check(world.obj, shape)) for _ in range(3)])  # noqa: B023
    assert answers[1] == answers[0]


def test_a_class_out_of_version_tags_is_still_answered_right():
    # A class changed about a thousand times gets no new version tag: nothing
    # of it may be remembered, and every answer is still the chain's.
    leaf = mutable_classes().leaf
    obj = leaf()
    for step in range(1200):
        leaf.flag = step
        if step % 2:
            delattr(leaf, "flag")
        assert attrs.has_shape(obj, ("flag",)) is (step % 2 == 0)
        assert attrs.has_shape(leaf, ("own", "flag")) is (step % 2 == 0)
    subclass = type("Sub", (leaf,), {})  # inherits the exhausted state
    assert attrs.has_shape(subclass(), ("own", "inherited")) is True


def test_a_class_refused_a_tag_keeps_no_other_from_being_remembered():
    leaf = mutable_classes().leaf
    for step in range(1200):
        leaf.flag = step  # takes its tag away; the lookup gives it a new one,
        assert hasattr(leaf, "own")  # until the interpreter refuses
    shape = fresh("own")
    before = sys.getrefcount(shape)
    assert attrs.has_shape(leaf, shape) is True
    assert sys.getrefcount(shape) == before, "nothing of a class without a tag is remembered"
    other = type("Other", (), {"own": 1})
    other.own = 2  # takes its tag away: has_shape asks for a new one
    assert attrs.has_shape(other, shape) is True
    assert sys.getrefcount(shape) == before + 1, "the memory holds its shape"


def test_cache_clear_forgets_and_releases_every_shape():
    shape = fresh("plain", "method")
    before = sys.getrefcount(shape)
    assert attrs.has_shape(Kinds(), shape) is True
    assert sys.getrefcount(shape) == before + 1, "the memory holds its shape"
    assert attrs.cache_size() == 0
    attrs.cache_clear()
    assert sys.getrefcount(shape) == before
    assert attrs.has_shape(Kinds(), shape) is True


@pytest.mark.skipif(
    bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
    reason="free-threaded builds defer a class's reference counts, which getrefcount hides",
)
@pytest.mark.parametrize("asked", ["instance", "class"])
def test_a_remembered_type_lives_until_cache_clear(asked):
    # Tags are counted per interpreter from the same start, so a dead type's
    # address and tag could come back in another interpreter: the memory
    # holds what it names.
    cls = type("Short", (), {"m": lambda self: 1})
    target = cls() if asked == "instance" else cls
    before = sys.getrefcount(cls)
    assert attrs.has_shape(target, ("m",)) is True
    assert sys.getrefcount(cls) == before + 1, "the memory holds its type"
    attrs.cache_clear()
    assert sys.getrefcount(cls) == before


class IteratesOthers(tuple):
    def __iter__(self):
        return iter(("plain", "nope"))


class IteratesNothing(tuple):
    def __iter__(self):
        raise ValueError("no iteration")


@pytest.mark.parametrize(
    "shape",
    [
        type("Shape", (tuple,), {})(("plain",)),
        IteratesOthers(("plain",)),
        IteratesNothing(("plain",)),
        (StrUpper("plain"),),
        ("plain", 5),
        tuple(["plain"] * 17),
    ],
    ids=[
        "tuple subclass",
        "tuple subclass iterating other names",
        "tuple subclass refusing iteration",
        "str subclass name",
        "non-str name",
        "17 names",
    ],
)
def test_shapes_it_cannot_hold_safely_are_answered_but_not_held(shape):
    before = sys.getrefcount(shape)
    for _ in range(3):
        assert outcome(lambda: attrs.has_shape(Kinds(), shape)) == outcome(
            lambda: chain(Kinds(), shape)
        )
    assert sys.getrefcount(shape) == before


def test_memory_stays_bounded_and_right_for_any_number_of_pairs():
    classes = [type(f"C{i}", (), {"a": 1}) for i in range(40)]
    shapes = [fresh("a", f"n{i}") if i % 2 else fresh("a") for i in range(100)]
    before = sum(map(sys.getrefcount, shapes))
    for _ in range(3):
        for cls in classes:
            for index in range(len(shapes)):
                assert attrs.has_shape(cls(), shapes[index]) is (index % 2 == 0)
    held = sum(map(sys.getrefcount, shapes)) - before
    assert 0 < held <= 512


def test_a_property_runs_at_every_call_as_hasattr_runs_it():
    calls = []

    class Counted:
        @property
        def value(self):
            calls.append(1)
            return 1

    obj = Counted()
    for _ in range(3):
        assert attrs.has_shape(obj, ("value",)) is True
    assert len(calls) == 3


def test_a_lookup_that_clears_the_memory_leaves_the_call_right():
    class Clears:
        plain = 1

        @property
        def clears(self):
            attrs.cache_clear()
            return 1

    shape = fresh("clears", "plain", "clears")
    for _ in range(3):
        assert attrs.has_shape(Clears(), shape) is True


@pytest.mark.parametrize("shape", [("present",), ("present", "present")], ids=["one", "two"])
@pytest.mark.parametrize("remembered", [False, True], ids=["learning", "remembered"])
def test_arguments_freed_by_a_lookup_live_through_the_call(remembered, shape):
    drops = []

    class Dropper:
        @property
        def present(self):
            if drops:
                drops.pop()()  # the partial no longer holds the object and the shape
                attrs.cache_clear()  # nor does the memory: only the call does
            return 1

    shape = fresh(*shape)
    if remembered:
        assert attrs.has_shape(Dropper(), shape) is True
    call, drop = lending_partial(attrs.has_shape, Dropper(), shape)
    drops.append(drop)
    del shape
    assert call() is True

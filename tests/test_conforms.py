"""conforms: always what isinstance answers, exceptions included, for
classes, ABCs and runtime-checkable protocols, before and after the classes
and the ABCs' registrations change, however often it is asked."""

# The ABCs here are registration targets and hooks, with no abstract methods.
# ruff: noqa: B024

import abc
import collections.abc
import sys
import typing
import unittest.mock

import pytest

from support import lending_partial, run_python
from varn.libs import attrs


def outcome(call):
    try:
        return ("returned", call())
    except Exception as error:  # compared, not swallowed
        return ("raised", type(error), str(error))


def agrees(obj, cls):
    """conforms answers as isinstance does: before isinstance has run (its
    caches cold), and after, from memory."""
    first = outcome(lambda: attrs.conforms(obj, cls))
    expected = outcome(lambda: isinstance(obj, cls))
    assert first == expected
    for _ in range(3):
        assert outcome(lambda: attrs.conforms(obj, cls)) == expected
    return expected[1]


def method(self):
    return 1


# Each scenario makes its own classes, asks, changes something, asks again:
# a list of (objects, class) pairs asked at each stage, and the changes.


def protocol_with_methods():
    @typing.runtime_checkable
    class Closable(typing.Protocol):
        def close(self) -> None: ...
        def flush(self) -> None: ...

    class File:
        def close(self):
            pass

        def flush(self):
            pass

    class HalfFile:
        def close(self):
            pass

    class NoneFlush(File):
        flush = None

    half = HalfFile()
    shadowed = File()
    shadowed.flush = None  # the class already settles the ABC: still yes
    objects = [File(), HalfFile(), NoneFlush(), half, shadowed, 1, "s", File, None]
    yield objects, Closable
    half.flush = method  # an instance attribute supplies the member
    yield objects, Closable
    half.flush = None  # and None in its place takes it away
    yield objects, Closable
    del File.flush  # the positive cache never forgets File
    yield objects, Closable
    HalfFile.flush = method  # the negative cache remembers HalfFile
    yield objects, Closable
    del HalfFile.flush
    NoneFlush.flush = method
    yield objects, Closable


def protocol_with_data_members():
    @typing.runtime_checkable
    class Named(typing.Protocol):
        name: str

        def rename(self) -> None: ...

    class Plain:
        def rename(self):
            pass

    class WithProperty(Plain):
        @property
        def name(self):
            raise RuntimeError("getattr_static never runs it")

    class Slotted:
        __slots__ = ("name",)

        def rename(self):
            pass

    class ClassName(Plain):
        name = "class"

    held, lacking, none_held = Plain(), Plain(), Plain()
    held.name = "held"
    none_held.name = None  # a data member may be None
    shadow = WithProperty()
    shadow.__dict__["name"] = None
    slotted = Slotted()
    objects = [held, lacking, none_held, shadow, slotted, ClassName(), Slotted, Plain]
    yield objects, Named
    slotted.name = "now"
    del held.name
    lacking.name = 1
    yield objects, Named
    del Plain.rename
    yield objects, Named


def protocol_with_none_members():
    @typing.runtime_checkable
    class Sized(typing.Protocol):
        def size(self) -> int: ...
        def a(self) -> None: ...
        def b(self) -> None: ...
        def c(self) -> None: ...

    class AllNone:
        size = a = b = c = None

    class Some:
        size = method

    objects = [AllNone(), Some(), 3]
    yield objects, Sized
    objects[1].a = objects[1].b = objects[1].c = method
    yield objects, Sized
    objects[1].b = None
    yield objects, Sized


def abc_with_hook():
    class Sizable(abc.ABC):
        @classmethod
        def __subclasshook__(cls, other):
            if cls is Sizable:
                return any("size" in vars(base) for base in other.__mro__)
            return NotImplemented

    class Has:
        def size(self):
            return 0

    class Lacks:
        pass

    class Later:
        pass

    objects = [Has(), Lacks(), Later(), 1, [], Has]
    yield objects, Sizable
    del Has.size  # cached yes stays yes
    Later.size = method  # cached no stays no while nothing registers
    yield objects, Sizable
    Sizable.register(Lacks)  # moves the counter: every negative is asked again
    yield objects, Sizable


def abc_without_hook():
    class Base(abc.ABC):
        pass

    class Derived(Base):
        pass

    class Mixin:
        pass

    class Outside(Mixin):
        pass

    class Elsewhere:
        pass

    objects = [Derived(), Outside(), Elsewhere(), 1, {}]
    yield objects, Base
    yield objects, Derived
    Base.register(Outside)
    yield objects, Base
    Derived.register(Elsewhere)  # a registration on a subclass changes Base's answer
    yield objects, Base
    yield objects, Derived
    Outside.__bases__ = (Elsewhere,)  # a registered base, and no longer registered itself
    yield objects, Base


def standard_abcs():
    class MyMapping(collections.abc.Mapping):
        def __getitem__(self, key):
            raise KeyError(key)

        def __iter__(self):
            return iter(())

        def __len__(self):
            return 0

    objects = [{}, [], (), 3, "s", MyMapping(), set(), frozenset(), range(3), b"b"]
    for cls in (
        collections.abc.Mapping,
        collections.abc.Sequence,
        collections.abc.Iterable,
        collections.abc.Hashable,
        collections.abc.Sized,
        typing.SupportsIndex,
        typing.SupportsInt,
        typing.SupportsAbs,
    ):
        yield objects, cls


def plain_classes():
    class Base:
        pass

    class Derived(Base):
        pass

    class Root:
        pass

    class Other(Root):
        pass

    class Meta(type):
        pass

    class Classy(metaclass=Meta):
        pass

    moved = Other()
    objects = [Base(), Derived(), Other(), moved, Classy(), 1, True, None, Base, Derived, Classy]
    for cls in (Base, Derived, Other, object, int, type, Meta, Classy):
        yield objects, cls
    moved.__class__ = Derived
    Other.__bases__ = (Base,)
    for cls in (Base, Derived, Other):
        yield objects, cls


def class_overrides():
    class Target:
        pass

    class Proxy:
        @property
        def __class__(self):
            return Target

    class Pretends:
        __class__ = Target  # a plain class attribute, found before the type

    class Honest:
        pass

    class Later(Honest):
        pass

    mock = unittest.mock.Mock(spec=Target)
    later = Later()
    objects = [Proxy(), Pretends(), mock, later, Target()]
    yield objects, Target
    yield objects, collections.abc.Hashable
    Later.__bases__ = (Proxy,)  # a base that overrides __class__
    yield objects, Target


def patched_metaclasses():
    class Meta(type):
        pass

    class Kind(metaclass=Meta):
        pass

    class AbcMeta(abc.ABCMeta):
        pass

    class Abstract(metaclass=AbcMeta):
        pass

    objects = [Kind(), 1, "s", Abstract()]
    yield objects, Kind
    yield objects, Abstract
    Meta.__instancecheck__ = lambda cls, obj: isinstance(obj, int)
    AbcMeta.__instancecheck__ = lambda cls, obj: isinstance(obj, str)
    yield objects, Kind
    yield objects, Abstract
    del Meta.__instancecheck__
    del AbcMeta.__instancecheck__
    yield objects, Kind
    yield objects, Abstract


def classes_as_instances():
    @typing.runtime_checkable
    class HasMro(typing.Protocol):
        def mro(self): ...

    class HasAbc(abc.ABC):
        pass

    class Meta(type):
        def mro(cls):
            return super().mro()

    class Made(metaclass=Meta):
        pass

    objects = [int, Made, HasAbc, HasMro, type, object]
    for cls in (type, Meta, HasMro, HasAbc, collections.abc.Callable, collections.abc.Hashable):
        yield objects, cls
    HasAbc.register(Meta)
    yield objects, HasAbc


def second_arguments():
    @typing.runtime_checkable
    class Closable(typing.Protocol):
        def close(self) -> None: ...

    class NotRuntime(typing.Protocol):
        def close(self) -> None: ...

    class File:
        def close(self):
            pass

    objects = [File(), 1, "s", None]
    for cls in (
        (int, str),
        (Closable, int),
        (collections.abc.Mapping, (str, (bytes,))),
        int | str,
        int | Closable,
        (),
        NotRuntime,
        (int, NotRuntime),
        3,
        "int",
        list[int],
        list,
        typing.Protocol,
        typing.Union[int, str],  # noqa: UP007 (the old spelling is another object)
    ):
        yield objects, cls


def raising_hooks():
    class Fussy(abc.ABC):
        @classmethod
        def __subclasshook__(cls, other):
            if other is int:
                raise ValueError("no ints")
            return NotImplemented

    class Plain:
        pass

    objects = [1, Plain(), "s"]
    yield objects, Fussy
    Fussy.register(bytes)  # the hook runs again for each type that is not cached
    yield objects, Fussy


def served_abc_impl():
    # The ABC machinery reads cls._abc_impl at every call: a metaclass may
    # hand it another ABC's, which no version tag or counter follows.
    class Other(abc.ABC):
        pass

    class Plain:
        pass

    Other.register(Plain)
    borrowed = []

    class Serving(abc.ABCMeta):
        @property
        def _abc_impl(cls):
            if borrowed:
                return type.__getattribute__(Other, "_abc_impl")
            return type.__getattribute__(cls, "_own_impl")

        @_abc_impl.setter
        def _abc_impl(cls, value):
            type.__setattr__(cls, "_own_impl", value)

    class Checked(metaclass=Serving):
        pass

    objects = [Plain(), 1]
    yield objects, Checked
    borrowed.append(True)
    yield objects, Checked


SCENARIOS = [
    protocol_with_methods,
    protocol_with_data_members,
    protocol_with_none_members,
    abc_with_hook,
    abc_without_hook,
    standard_abcs,
    plain_classes,
    class_overrides,
    patched_metaclasses,
    classes_as_instances,
    second_arguments,
    raising_hooks,
    served_abc_impl,
]


# isinstance itself keeps something of every new class in CPython's caches
# (getattr_static's cache of MROs, the ABCs' weak sets): the scenarios, which
# make new classes each run, are left out of the leak check, and the test
# after them checks conforms on classes made once.
@pytest.mark.no_leak_check
@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.__name__)
@pytest.mark.parametrize("clear_between", [False, True], ids=["remembered", "cleared"])
def test_answers_as_isinstance_through_every_change(scenario, clear_between):
    for objects, cls in scenario():
        for obj in objects:
            agrees(obj, cls)
        if clear_between:
            attrs.cache_clear()


# Made once: the leak check runs the test below again and again, each time
# learning and forgetting every answer.
ONCE = {scenario.__name__: list(scenario()) for scenario in SCENARIOS}


@pytest.mark.parametrize("name", sorted(ONCE))
def test_learning_and_forgetting_keeps_nothing(name):
    for objects, cls in ONCE[name]:
        for obj in objects:
            agrees(obj, cls)


@pytest.mark.no_leak_check
def test_a_type_checked_in_a_new_order_agrees():
    # The same pairs asked with isinstance first: its caches are then warm
    # before conforms ever looks.
    for scenario in (protocol_with_methods, abc_with_hook, standard_abcs):
        for objects, cls in scenario():
            for obj in objects:
                expected = outcome(lambda: isinstance(obj, cls))  # noqa: B023
                assert outcome(lambda: attrs.conforms(obj, cls)) == expected  # noqa: B023


def python_calls(function, *args):
    """The Python functions that function(*args) runs, by name."""
    seen = []

    def profile(frame, event, arg):
        if event == "call":
            seen.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        function(*args)
    finally:
        sys.setprofile(None)
    return seen


@typing.runtime_checkable
class Closes(typing.Protocol):
    def close(self) -> None: ...


@typing.runtime_checkable
class Named(typing.Protocol):
    name: str


class Closer:
    def close(self):
        pass


class Holder:
    def __init__(self):
        self.name = "held"


class Bare:
    pass


class SlottedBare:
    __slots__ = ()


class Registered(abc.ABC):
    pass


Registered.register(Bare)


# What isinstance answers by running Python code (typing's metaclass, the
# ABC machinery's __instancecheck__, getattr_static) and conforms remembers:
# once learnt, the answer comes with no Python code run at all.
REMEMBERED = [
    (Closer(), Closes, True),
    (Bare(), Closes, False),
    (SlottedBare(), Closes, False),
    (Holder(), Named, True),
    (Bare(), Named, False),
    (Bare(), Registered, True),
    (Closer(), Registered, False),
    (3, typing.SupportsIndex, True),
    ({}, collections.abc.Mapping, True),
    ([], collections.abc.Mapping, False),
]


@pytest.mark.parametrize("obj, cls, answer", REMEMBERED, ids=lambda x: type(x).__name__)
def test_a_remembered_answer_runs_no_python_code(obj, cls, answer):
    assert python_calls(isinstance, obj, cls) != []
    # The first call only notes the pair; the second may only settle the
    # ABC caches.
    for _ in range(3):
        assert attrs.conforms(obj, cls) is answer
    assert python_calls(attrs.conforms, obj, cls) == []
    assert attrs.conforms(obj, cls) is answer


@pytest.mark.no_leak_check  # a new protocol each run: see above
@pytest.mark.parametrize("asked", [1, 2], ids=["noted", "remembered"])
def test_private_cache_resets_are_seen_after_cache_clear(asked):
    # _abc_caches_clear empties an ABC's caches without moving the counter,
    # so a remembered answer outlives it until cache_clear().  A pair asked
    # once is only noted, and still answered by isinstance.
    @typing.runtime_checkable
    class Closable(typing.Protocol):
        def close(self) -> None: ...

    class File:
        def close(self):
            pass

    f = File()
    assert attrs.conforms(f, Closable) and isinstance(f, Closable)
    del File.close  # the positive cache keeps File
    for _ in range(asked):
        assert attrs.conforms(f, Closable) and isinstance(f, Closable)
    Closable._abc_caches_clear()
    answer = attrs.conforms(f, Closable)
    assert not isinstance(f, Closable)
    assert answer is (asked == 2)  # remembered: the documented limit
    attrs.cache_clear()
    assert not attrs.conforms(f, Closable)


@pytest.mark.no_leak_check  # a new protocol each run: see above
def test_a_member_read_that_clears_the_memory_leaves_the_call_right():
    @typing.runtime_checkable
    class Named(typing.Protocol):
        name: str

    class Key(str):
        def __hash__(self):
            return hash("name")

        def __eq__(self, other):
            attrs.cache_clear()
            return str.__eq__(self, other)

    class Plain:
        pass

    obj = Plain()
    agrees(obj, Named)
    obj.__dict__[Key("other")] = 1  # compared with "name" at every read
    for _ in range(3):
        assert attrs.conforms(obj, Named) is isinstance(obj, Named)


@pytest.mark.parametrize("remembered", [False, True], ids=["learning", "remembered"])
def test_arguments_freed_during_the_call_live_through_it(remembered):
    class Fragile(abc.ABC):
        pass

    class Thing:
        pass

    if remembered:
        for _ in range(2):  # noted, then remembered
            attrs.conforms(Thing(), Fragile)
    call, drop = lending_partial(attrs.conforms, Thing(), Fragile)

    class Drops(abc.ABC):
        @classmethod
        def __subclasshook__(cls, other):
            drop()
            return NotImplemented

    assert call() is False
    call, drop = lending_partial(attrs.conforms, Thing(), Drops)
    assert call() is False


# Free-threaded 3.13 makes every class immortal that is created once a second
# thread has started: this runs in a fresh interpreter, where none has.
@pytest.mark.no_leak_check
def test_entries_hold_their_classes_until_cache_clear():
    run_python("""
        import abc, gc, weakref
        from varn.libs import attrs

        class Gone(abc.ABC):
            pass

        class Kind:
            pass

        assert attrs.conforms(Kind(), Gone) is False
        watch = weakref.ref(Gone), weakref.ref(Kind)
        del Gone, Kind
        gc.collect()
        assert all(ref() is not None for ref in watch)  # no address can be reused
        attrs.cache_clear()
        gc.collect()
        assert all(ref() is None for ref in watch)
    """)


# In a fresh interpreter too, for the same reason.
@pytest.mark.no_leak_check
def test_a_class_once_refused_a_tag_is_remembered_once_it_can_be():
    # A class whose base ran out of tags is refused one; rebased, it may take
    # one again, and isinstance against a plain class makes no lookup that
    # would give it one: the module must ask again itself.
    run_python("""
        import gc, weakref
        from varn.libs import attrs

        class Worn:
            pass

        for step in range(1200):
            Worn.flag = step
            assert hasattr(Worn, "flag")  # a new tag each time, until refused

        class Plain:
            pass

        class Sub(Worn):
            pass

        sub = Sub()
        for _ in range(3):
            assert attrs.conforms(sub, Plain) is False
        Sub.__bases__ = (Plain,)
        for _ in range(200):
            assert attrs.conforms(sub, Plain) is True
        watch = weakref.ref(Sub)
        del Sub, sub
        gc.collect()
        assert watch() is not None, "remembered: the memory holds the class"
    """)


def test_memory_stays_bounded_and_right_for_any_number_of_pairs():
    classes = [type(f"C{i}", (), {}) for i in range(300)]
    bases = [abc.ABCMeta(f"A{i}", (abc.ABC,), {}) for i in range(3)]
    for base in bases:
        base.register(classes[0])
    for _ in range(2):
        for cls in classes:
            for base in bases:
                assert attrs.conforms(cls(), base) is isinstance(cls(), base)


def test_a_class_out_of_version_tags_is_still_answered_right():
    class Changing:
        pass

    class Abstract(abc.ABC):
        pass

    obj = Changing()
    for i in range(1100):  # a class gets about a thousand tags
        setattr(Changing, f"a{i % 3}", i)
        assert attrs.conforms(obj, Abstract) is False
    Abstract.register(Changing)
    assert attrs.conforms(obj, Abstract) is True

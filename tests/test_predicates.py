"""is_primitive and has_attrs: the predicates that need no cache."""

import abc
import enum
import weakref

import pytest

from support import Recorder, lending_partial
from varn.libs import attrs


class IntSub(int):
    pass


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class FloatSub(float):
    pass


class Colour(enum.IntEnum):
    RED = 1


class PosingAsInt:
    @property
    def __class__(self):
        return int


class FloatLike(abc.ABC):  # noqa: B024 - registering a virtual subclass is all it does
    pass


FloatLike.register(complex)


@pytest.mark.parametrize(
    "obj",
    [
        None,
        True,
        False,
        0,
        -(2**100),
        "",
        "x",
        b"",
        b"x",
        1.5,
        float("nan"),
        IntSub(3),
        StrSub("s"),
        BytesSub(b"b"),
        FloatSub(2.0),
        Colour.RED,
    ],
    ids=repr,
)
def test_is_primitive_true(obj):
    assert attrs.is_primitive(obj) is True


def case_id(obj):
    """The object's repr, or its type's name where the repr shows an address."""
    return type(obj).__name__ if " at 0x" in repr(obj) else repr(obj)


@pytest.mark.parametrize(
    "obj",
    [
        1j,
        bytearray(b"x"),
        memoryview(b"x"),
        (),
        [],
        {},
        object(),
        int,
        float,
        str,
        type(None),
        PosingAsInt(),
    ],
    ids=case_id,
)
def test_is_primitive_false(obj):
    assert attrs.is_primitive(obj) is False


def test_is_primitive_ignores_virtual_subclasses():
    assert isinstance(1j, FloatLike)
    assert attrs.is_primitive(1j) is False


class Props:
    present = 1

    @property
    def hidden(self):
        raise AttributeError("computed away")

    @property
    def broken(self):
        raise ZeroDivisionError("getter failed")


@pytest.mark.parametrize(
    "obj, names, expected",
    [
        (1, ("real",), True),
        (1, ("real", "imag", "bit_length"), True),
        (1, ("nope",), False),
        (1, ("real", "nope"), False),
        (Props(), ("present",), True),
        (Props(), ("hidden",), False),
        (Props(), ("present", "hidden"), False),
        (int, ("__mro__", "from_bytes"), True),
        (1, (StrSub("real"),), True),
        (1, ("nope", 42), False),  # the bad name is never reached
        (1, ("real",) * 20 + ("imag",), True),  # more names than the call holds on the stack
        (1, ("real",) * 20 + ("nope", 42), False),
    ],
)
def test_has_attrs_answers(obj, names, expected):
    assert attrs.has_attrs(obj, *names) is expected
    assert all(hasattr(obj, n) for n in names) is expected


@pytest.mark.parametrize(
    "names, error",
    [
        ((42,), TypeError),
        (("present", 42), TypeError),
        (("broken",), ZeroDivisionError),
        (("present", "broken", "nope"), ZeroDivisionError),
    ],
)
def test_has_attrs_raises_what_the_lookup_raises(names, error):
    obj = Props()
    with pytest.raises(error) as ours:
        attrs.has_attrs(obj, *names)
    with pytest.raises(error) as builtin:
        all(hasattr(obj, n) for n in names)
    assert str(ours.value) == str(builtin.value)


@pytest.mark.parametrize(
    "names, lookups",
    [
        (("a", "a"), ["a", "a"]),
        (("a", "x", "a"), ["a", "x"]),
        (("x", "a", 42), ["x"]),
    ],
)
def test_has_attrs_looks_up_in_order_and_stops_at_first_missing(names, lookups):
    obj = Recorder(a=1)
    attrs.has_attrs(obj, *names)
    assert obj.lookups == lookups


def test_has_attrs_releases_each_value_before_the_next_lookup():
    alive = []

    class Fresh:
        pass

    class Source:
        def __getattr__(self, name):
            alive.append(sum(ref() is not None for ref in refs))
            value = Fresh()
            refs.append(weakref.ref(value))
            return value

    refs = []
    assert attrs.has_attrs(Source(), "a", "b", "c") is True
    assert alive == [0, 0, 0]
    assert all(ref() is None for ref in refs)


@pytest.mark.parametrize("count", [1, 2, 20], ids=["one name", "few names", "many names"])
def test_has_attrs_holds_arguments_that_a_lookup_frees(count):
    refill = []

    class Dropper:
        @property
        def present(self):
            drop()  # now only has_attrs refers to the names and, once this returns, to self
            # New tuples of the freed one's size take its memory: a call that
            # still read its vector would find ints there.
            refill.extend(tuple(range(count + 1)) for _ in range(20))
            return 1

    names = [StrSub("present") for _ in range(count)]  # never interned: freeable
    call, drop = lending_partial(attrs.has_attrs, Dropper(), *names)
    del names
    assert call() is True

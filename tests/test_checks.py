"""attr_check and type_attr_check: answers, and how answers are filed under
(type, shape tuple)."""

import functools
import gc
import weakref

import pytest

from support import Recorder, fresh, lending_partial, recording_class
from varn.libs import attrs

try:  # CPython's C API test module, where the build has it
    from _testcapi import tuple_set_item
except ImportError:
    tuple_set_item = None


class Point:
    def __init__(self):
        self.x = 1
        self.y = 2

    def norm(self):
        return 0


class Meta(type):
    meta_attr = "from the metaclass"


class WithMeta(metaclass=Meta):
    own = 1


class OddTuple(tuple):
    """Its Python-level view disagrees with what the tuple really holds."""

    def __len__(self):
        return 0

    def __getitem__(self, index):
        return "nope"

    def __iter__(self):
        return iter(["nope"])


@pytest.mark.parametrize(
    "obj, shape, expected",
    [
        (Point(), ("x", "y", "norm"), True),
        (Point(), ("x", "z"), False),
        (Point(), (), True),
        (Point(), ("x", "x"), True),
        (Point(), OddTuple(("x", "y")), True),
        (Point(), OddTuple(("nope",)), False),
        (1, ("real", "imag"), True),
        (None, ("__class__",), True),
    ],
)
def test_attr_check_answers(obj, shape, expected):
    assert attrs.attr_check(obj, shape) is expected
    assert attrs.attr_check(obj, shape) is expected  # from the cache
    assert attrs.cache_size() == 1


@pytest.mark.parametrize(
    "cls, shape, expected",
    [
        (Point, ("norm", "__init__"), True),
        (Point, ("x",), False),  # instances get x, the class does not
        (Point, (), True),
        (WithMeta, ("own", "meta_attr", "mro"), True),
        (WithMeta, ("own", "missing"), False),
        (bool, ("from_bytes",), True),
    ],
)
def test_type_attr_check_answers(cls, shape, expected):
    assert attrs.type_attr_check(cls, shape) is expected
    assert attrs.type_attr_check(cls, shape) is expected
    assert attrs.cache_size() == 1


def test_a_hit_looks_nothing_up():
    obj = Recorder(a=1, b=2)
    shape = ("a", "b")
    assert attrs.attr_check(obj, shape) is True
    assert obj.lookups == ["a", "b"]
    assert attrs.attr_check(obj, shape) is True
    assert obj.lookups == ["a", "b"]


def test_lookups_stop_at_the_first_missing_name():
    obj = Recorder(a=1)
    assert attrs.attr_check(obj, ("a", "x", "a")) is False
    assert obj.lookups == ["a", "x"]


def test_instances_share_their_types_answer():
    shape = ("a", "b")
    assert attrs.attr_check(Recorder(a=1), shape) is False
    complete = Recorder(a=1, b=2)
    assert attrs.attr_check(complete, shape) is False
    assert complete.lookups == []
    attrs.cache_clear()
    assert attrs.attr_check(complete, shape) is True


@pytest.mark.parametrize(
    "first, expected",
    [
        ("instance", True),
        ("type", False),
    ],
)
def test_both_checks_share_one_entry(first, expected):
    shape = ("x",)
    if first == "instance":
        attrs.attr_check(Point(), shape)
    else:
        attrs.type_attr_check(Point, shape)
    assert attrs.attr_check(Point(), shape) is expected
    assert attrs.type_attr_check(Point, shape) is expected
    assert attrs.cache_size() == 1


def test_answers_stay_until_cleared():
    cls = recording_class()
    shape = ("late",)
    assert attrs.type_attr_check(cls, shape) is False
    cls.late = 1
    assert attrs.type_attr_check(cls, shape) is False
    attrs.cache_clear()
    assert attrs.type_attr_check(cls, shape) is True
    del cls.late
    assert attrs.type_attr_check(cls, shape) is True


def test_metaclass_lookups_are_made_on_the_class_object():
    cls = recording_class(a=1)
    assert attrs.type_attr_check(cls, ("a", "b")) is False
    assert cls.lookups == ["a", "b"]


class Flaky:
    """A getter that fails until told otherwise."""

    failing = True

    @property
    def value(self):
        if Flaky.failing:
            raise KeyError("not yet")
        return 1


@pytest.mark.parametrize(
    "shape, error",
    [
        (("value",), KeyError),
        (("__class__", 42), TypeError),
    ],
)
def test_a_failed_lookup_stores_nothing(shape, error):
    Flaky.failing = True
    with pytest.raises(error):
        attrs.attr_check(Flaky(), shape)
    assert attrs.cache_size() == 0
    with pytest.raises(error):
        attrs.attr_check(Flaky(), shape)


def test_the_next_call_after_a_failure_looks_up_again():
    shape = ("value",)
    Flaky.failing = True
    with pytest.raises(KeyError):
        attrs.attr_check(Flaky(), shape)
    Flaky.failing = False
    assert attrs.attr_check(Flaky(), shape) is True
    assert attrs.cache_size() == 1


def test_a_missing_name_answers_before_a_bad_one_is_reached():
    assert attrs.attr_check(Point(), ("missing", 42)) is False
    assert attrs.cache_size() == 1


def test_getter_raising_attribute_error_counts_as_missing():
    class Hidden:
        @property
        def secret(self):
            raise AttributeError("no")

    assert attrs.attr_check(Hidden(), ("secret",)) is False
    assert attrs.cache_size() == 1


def test_answer_is_filed_under_the_type_at_the_start_of_the_call():
    shape = ("swap",)
    old_alive_in_lookup = []

    def make_classes():
        class Old:
            def __getattr__(self, name):
                self.__class__ = New
                gc.collect()
                old_alive_in_lookup.append(old_ref() is not None)
                return 1

        class New:
            pass

        return Old, New

    Old, New = make_classes()
    obj = Old()
    old_ref = weakref.ref(Old)
    del Old
    # Only the instance still refers to Old; the lookup rebinds it away.
    assert attrs.attr_check(obj, shape) is True
    assert type(obj) is New
    assert old_alive_in_lookup == [True], "the check holds its key's type"
    assert old_ref() is not None, "the stored entry keeps its type alive"
    assert attrs.type_attr_check(old_ref(), shape) is True
    assert attrs.type_attr_check(New, shape) is False
    assert attrs.cache_size() == 2


def lent_by_cmp_to_key(obj, shape):
    """attr_check(obj, shape) called by a cmp_to_key wrapper, which lends the
    objects it wraps; and a way to drop them while the check runs."""
    wrap = functools.cmp_to_key(attrs.attr_check)
    left, right = wrap(obj), wrap(shape)

    def drop():
        left.obj = right.obj = None

    return (lambda: left < right), drop


def lent_by_partial(obj, shape):
    return lending_partial(attrs.attr_check, obj, shape)


@pytest.mark.parametrize("lend", [lent_by_cmp_to_key, lent_by_partial])
def test_arguments_freed_by_a_lookup_live_until_the_answer_is_stored(lend):
    class Dropper:
        @property
        def present(self):
            drop()  # now only the check itself refers to this object and the shape
            return 1

    call, drop = lend(Dropper(), fresh("present", "present"))
    call()
    assert attrs.cache_size() == 1
    # A freed shape's address goes to the next tuple of its size; it must not
    # meet the answer stored for the freed one.
    for _ in range(100):
        assert attrs.attr_check(Dropper(), fresh("absent", "absent")) is False


@pytest.mark.skipif(tuple_set_item is None, reason="needs _testcapi")
def test_a_name_dropped_from_its_shape_by_its_own_lookup_lives_through_it():
    # A tuple's items may not change, but C code can change them: here the
    # name's __hash__, run by the lookup, drops the shape's reference to it.
    class Shape(tuple):
        pass

    class Name(str):
        def __hash__(self):
            tuple_set_item(shape, 0, "other")
            return str.__hash__(self)

    class Forwarder:
        def __getattr__(self, name):
            seen.append(str(name))  # the name, after its hash
            return 1

    seen = []
    shape = Shape((Name("".join(["dropped", "_name"])),))  # held by the shape alone
    assert attrs.attr_check(Forwarder(), shape) is True
    assert seen == ["dropped_name"]

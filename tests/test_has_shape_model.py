"""has_shape against the hasattr chain while classes change under it: class
hierarchies hold every kind of attribute, and attributes of classes, bases,
the metaclass and instances are set and deleted, __class__ and __bases__
reassigned and the memory cleared between calls.  After every step each
object and class answers as the chain does, exceptions included."""

import contextlib
import functools

import pytest
from hypothesis import settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule

from varn.libs import attrs

pytestmark = pytest.mark.no_leak_check  # hypothesis keeps growing state of its own

NAMES = ("a", "b", "c")
SHAPES = [(), ("a",), ("b",), ("a", "b"), ("c", "a"), ("a", "b", "c"), ("c", "c")]


class Gains:
    """Values of a class that may gain __get__."""


def raise_attribute_error(self):
    raise AttributeError("from a property")


def raise_value_error(self):
    raise ValueError("from a property")


def cached(self):
    return 1


# What a class attribute can be, each made afresh.
KINDS = {
    "int": lambda: 1,
    "None": lambda: None,
    "function": lambda: lambda self: 1,
    "classmethod": lambda: classmethod(lambda cls: 1),
    "staticmethod": lambda: staticmethod(lambda: 1),
    "property": lambda: property(lambda self: 1),
    "property raising AttributeError": lambda: property(raise_attribute_error),
    "property raising ValueError": lambda: property(raise_value_error),
    "cached_property": lambda: _named_cached_property(),
    "foreign method descriptor": lambda: str.upper,
    "value of a mutable class": lambda: Gains(),
}


def _named_cached_property():
    descriptor = functools.cached_property(cached)
    descriptor.__set_name__(None, "a")  # the name it stores under; any will do
    return descriptor


def outcome(call):
    try:
        return ("returned", call())
    except Exception as error:  # compared, not swallowed
        return ("raised", type(error), str(error))


class ChangingClasses(RuleBasedStateMachine):
    @initialize()
    def build(self):
        attrs.cache_clear()
        self.meta = type("Meta", (type,), {})
        self.base = self.meta("Base", (), {})
        self.mid = self.meta("Mid", (self.base,), {})
        self.leaf = self.meta("Leaf", (self.mid,), {})
        self.other = self.meta("Other", (), {})
        self.slotted = self.meta("Slotted", (), {"__slots__": ("a", "b")})
        self.classes = [self.base, self.mid, self.leaf, self.other]
        self.objects = [cls() for cls in self.classes] + [self.slotted(), self.slotted()]
        self.objects[-1].a = 1
        self.shapes = list(SHAPES)

    @rule(cls=st.integers(0, 3), name=st.sampled_from(NAMES), kind=st.sampled_from(sorted(KINDS)))
    def set_class_attribute(self, cls, name, kind):
        with contextlib.suppress(AttributeError):  # a metaclass's property has no setter
            setattr(self.classes[cls], name, KINDS[kind]())

    @rule(cls=st.integers(0, 3), name=st.sampled_from(NAMES))
    def delete_class_attribute(self, cls, name):
        with contextlib.suppress(AttributeError):  # not the class's own, or the metaclass's
            delattr(self.classes[cls], name)

    @rule(name=st.sampled_from(NAMES), kind=st.sampled_from(["int", "property", "function"]))
    def set_metaclass_attribute(self, name, kind):
        setattr(self.meta, name, KINDS[kind]())

    @rule(name=st.sampled_from(NAMES))
    def delete_metaclass_attribute(self, name):
        if name in vars(self.meta):
            delattr(self.meta, name)

    @rule(obj=st.integers(0, 5), name=st.sampled_from(NAMES), delete=st.booleans())
    def change_instance_attribute(self, obj, name, delete):
        target = self.objects[obj]
        try:
            if delete:
                delattr(target, name)
            else:
                setattr(target, name, 1)
        except (AttributeError, ValueError):
            pass  # read-only through a property, or a slot it lacks

    @rule(obj=st.integers(0, 3), cls=st.integers(0, 3))
    def reassign_class(self, obj, cls):
        self.objects[obj].__class__ = self.classes[cls]

    @rule(bases=st.sampled_from([("base",), ("mid",), ("other",), ("other", "base")]))
    def reassign_leaf_bases(self, bases):
        with contextlib.suppress(TypeError):  # an order the MRO cannot have
            self.leaf.__bases__ = tuple(getattr(self, name) for name in bases)

    @rule()
    def values_gain_get(self):
        if "__get__" not in vars(Gains):
            Gains.__get__ = lambda self, obj, owner=None: 1 / 0

    @rule(names=st.lists(st.sampled_from(NAMES), max_size=3))
    def new_shape(self, names):
        self.shapes.append(tuple(list(names)))  # a tuple of its own

    @rule()
    def clear(self):
        attrs.cache_clear()

    @invariant()
    def every_answer_is_the_chains(self):
        for obj in [*self.objects, *self.classes, self.slotted]:
            for shape in self.shapes:
                expected = outcome(lambda: all(hasattr(obj, name) for name in shape))  # noqa: B023
                got = outcome(lambda: attrs.has_shape(obj, shape))  # noqa: B023
                assert got == expected, (obj, shape)

    def teardown(self):
        if "__get__" in vars(Gains):
            del Gains.__get__
        attrs.cache_clear()


ChangingClasses.TestCase.settings = settings(
    max_examples=150, stateful_step_count=30, deadline=None
)
test_has_shape_answers_as_hasattr_while_classes_change = ChangingClasses.TestCase

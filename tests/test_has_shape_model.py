"""has_shape against the hasattr chain while classes change under it: class
hierarchies hold every kind of attribute, and attributes of classes, bases,
the metaclass and instances are set and deleted, __class__ and __bases__
reassigned and the memory cleared between calls, and properties make such
changes while a shape is checked.  After every step each object and class
answers as the chain does, exceptions included."""

import contextlib
import functools

import pytest
from hypothesis import settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule

from support import examples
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


class World:
    """Class hierarchies holding every kind of attribute, and their objects."""

    def __init__(self):
        self.meta = type("Meta", (type,), {})
        self.base = self.meta("Base", (), {})
        self.mid = self.meta("Mid", (self.base,), {})
        self.leaf = self.meta("Leaf", (self.mid,), {})
        self.other = self.meta("Other", (), {})
        self.slotted = self.meta("Slotted", (), {"__slots__": ("a", "b")})
        self.classes = [self.base, self.mid, self.leaf, self.other]
        self.objects = [cls() for cls in self.classes] + [self.slotted(), self.slotted()]
        self.objects[-1].a = 1

    def owner(self, where):
        """A class of the hierarchy, or (where == 4) the metaclass."""
        return self.meta if where == 4 else self.classes[where]


# What a lookup may do to its world while a shape is checked, given the
# object looked at and a class and a name to act on.
def delete_name(world, obj, cls, name):
    with contextlib.suppress(AttributeError):
        delattr(world.owner(cls), name)


def add_method(world, obj, cls, name):
    with contextlib.suppress(AttributeError):  # a metaclass's property has no setter
        setattr(world.owner(cls), name, lambda self: 1)


def move_object(world, obj, cls, name):
    with contextlib.suppress(TypeError):  # a class, or a slotted object
        obj.__class__ = world.classes[cls % 4]


def rebase_leaf(world, obj, cls, name):
    bases = (world.other,) if world.leaf.__bases__ == (world.mid,) else (world.mid,)
    world.leaf.__bases__ = bases


EFFECTS = {f.__name__: f for f in (delete_name, add_method, move_object, rebase_leaf)}


def changing_property(world, effect, cls, name):
    def get(self):
        EFFECTS[effect](world, self, cls, name)
        return 1

    return property(get)


class ChangingClasses(RuleBasedStateMachine):
    """Two identical worlds take every step alike: the chain is asked in the
    first and has_shape in the second, so that a lookup that changes its world
    changes each the same way, as long as has_shape runs the same lookups."""

    @initialize()
    def build(self):
        attrs.cache_clear()
        self.worlds = (World(), World())
        self.shapes = list(SHAPES)

    @rule(cls=st.integers(0, 3), name=st.sampled_from(NAMES), kind=st.sampled_from(sorted(KINDS)))
    def set_class_attribute(self, cls, name, kind):
        for world in self.worlds:
            with contextlib.suppress(AttributeError):  # a metaclass's property has no setter
                setattr(world.classes[cls], name, KINDS[kind]())

    @rule(cls=st.integers(0, 3), name=st.sampled_from(NAMES))
    def delete_class_attribute(self, cls, name):
        for world in self.worlds:
            with contextlib.suppress(AttributeError):  # not the class's own, or the metaclass's
                delattr(world.classes[cls], name)

    @rule(name=st.sampled_from(NAMES), kind=st.sampled_from(["int", "property", "function"]))
    def set_metaclass_attribute(self, name, kind):
        for world in self.worlds:
            setattr(world.meta, name, KINDS[kind]())

    @rule(name=st.sampled_from(NAMES))
    def delete_metaclass_attribute(self, name):
        for world in self.worlds:
            if name in vars(world.meta):
                delattr(world.meta, name)

    @rule(
        where=st.integers(0, 4),
        name=st.sampled_from(NAMES),
        effect=st.sampled_from(sorted(EFFECTS)),
        cls=st.integers(0, 4),
        acted_on=st.sampled_from(NAMES),
    )
    def set_changing_property(self, where, name, effect, cls, acted_on):
        """A property (on a class, or on the metaclass for the classes asked
        about themselves) whose every lookup changes the world."""
        for world in self.worlds:
            with contextlib.suppress(AttributeError):
                setattr(world.owner(where), name, changing_property(world, effect, cls, acted_on))

    @rule(obj=st.integers(0, 5), name=st.sampled_from(NAMES), delete=st.booleans())
    def change_instance_attribute(self, obj, name, delete):
        for world in self.worlds:
            target = world.objects[obj]
            try:
                if delete:
                    delattr(target, name)
                else:
                    setattr(target, name, 1)
            except (AttributeError, ValueError):
                pass  # read-only through a property, or a slot it lacks

    @rule(obj=st.integers(0, 3), cls=st.integers(0, 3))
    def reassign_class(self, obj, cls):
        for world in self.worlds:
            world.objects[obj].__class__ = world.classes[cls]

    @rule(bases=st.sampled_from([("base",), ("mid",), ("other",), ("other", "base")]))
    def reassign_leaf_bases(self, bases):
        for world in self.worlds:
            with contextlib.suppress(TypeError):  # an order the MRO cannot have
                world.leaf.__bases__ = tuple(getattr(world, name) for name in bases)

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
        asked, told = self.worlds
        pairs = zip(
            [*asked.objects, *asked.classes, asked.slotted],
            [*told.objects, *told.classes, told.slotted],
            strict=True,
        )
        for obj, twin in pairs:
            for shape in self.shapes:
                expected = outcome(lambda: all(hasattr(obj, name) for name in shape))  # noqa: B023
                got = outcome(lambda: attrs.has_shape(twin, shape))  # noqa: B023
                assert got == expected, (twin, shape)

    def teardown(self):
        if "__get__" in vars(Gains):
            del Gains.__get__
        attrs.cache_clear()


ChangingClasses.TestCase.settings = settings(
    max_examples=examples(150), stateful_step_count=30, deadline=None
)
test_has_shape_answers_as_hasattr_while_classes_change = ChangingClasses.TestCase

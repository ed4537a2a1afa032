"""conforms against isinstance while classes, instances and registrations
change under it: runtime-checkable protocols (methods, data members, None
members), ABCs with and without a __subclasshook__ and a hierarchy of plain
classes, whose attributes are set, deleted and set to None, whose instances
gain and lose attributes and change class, whose bases are reassigned, and
which are registered with the ABCs and with their subclasses; the memory is
cleared between calls.  After every step each object and class answers as
isinstance does, exceptions included."""

# The ABCs here are registration targets and hooks, with no abstract methods.
# ruff: noqa: B024

import abc
import contextlib
import typing

import pytest
from hypothesis import settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule

from support import examples
from varn.libs import attrs

pytestmark = pytest.mark.no_leak_check  # hypothesis keeps growing state of its own

NAMES = ("a", "b", "x")


def method(self):
    return 1


# What a class or instance attribute can be, each made afresh.
KINDS = {
    "function": lambda: method,
    "None": lambda: None,
    "int": lambda: 1,
    "property": lambda: property(method),
}


def outcome(call):
    try:
        return ("returned", call())
    except Exception as error:  # compared, not swallowed
        return ("raised", type(error), str(error))


def protocols():
    @typing.runtime_checkable
    class Methods(typing.Protocol):
        def a(self) -> int: ...
        def b(self) -> int: ...

    @typing.runtime_checkable
    class Data(typing.Protocol):
        x: int

        def a(self) -> int: ...

    class NotRuntime(typing.Protocol):
        def a(self) -> int: ...

    return [Methods, Data, NotRuntime]


def abcs():
    class Hooked(abc.ABC):
        @classmethod
        def __subclasshook__(cls, other):
            if cls is not Hooked:
                return NotImplemented
            for base in other.__mro__:
                if "a" in vars(base):
                    return vars(base)["a"] is not None or NotImplemented
            return NotImplemented

    class Plain(abc.ABC):
        pass

    class Below(Plain):
        pass

    class BelowHooked(Hooked):
        pass

    return [Hooked, Plain, Below, BelowHooked]


class ChangingConformance(RuleBasedStateMachine):
    @initialize()
    def build(self):
        attrs.cache_clear()
        self.root = type("Root", (), {})
        self.base = type("Base", (self.root,), {})
        self.mid = type("Mid", (self.base,), {})
        self.other = type("Other", (self.root,), {})
        self.slotted = type("Slotted", (), {"__slots__": ("a", "x")})
        self.classes = [self.base, self.mid, self.other, self.slotted]
        self.objects = [cls() for cls in self.classes] + [self.mid(), self.other(), 3, "s"]
        self.abcs = abcs()
        self.targets = [*protocols(), *self.abcs, self.base, self.mid, self.other]
        self.targets += [(self.targets[0], self.other), self.targets[1] | self.base]

    @rule(cls=st.integers(0, 3), name=st.sampled_from(NAMES), kind=st.sampled_from(sorted(KINDS)))
    def set_class_attribute(self, cls, name, kind):
        with contextlib.suppress(AttributeError, ValueError):  # a slot's name
            setattr(self.classes[cls], name, KINDS[kind]())

    @rule(cls=st.integers(0, 3), name=st.sampled_from(NAMES))
    def delete_class_attribute(self, cls, name):
        with contextlib.suppress(AttributeError):  # not the class's own
            delattr(self.classes[cls], name)

    @rule(
        obj=st.integers(0, 5),
        name=st.sampled_from(NAMES),
        kind=st.none() | st.sampled_from(["function", "None", "int"]),
    )
    def change_instance_attribute(self, obj, name, kind):
        target = self.objects[obj]
        with contextlib.suppress(AttributeError, TypeError):  # a slot it lacks, a property
            if kind is None:
                delattr(target, name)
            else:
                setattr(target, name, KINDS[kind]())

    @rule(obj=st.sampled_from([0, 1, 2, 4, 5]), cls=st.integers(0, 2))
    def reassign_class(self, obj, cls):
        self.objects[obj].__class__ = self.classes[cls]

    @rule(bases=st.sampled_from([("base",), ("other",), ("root",), ("other", "base")]))
    def reassign_mid_bases(self, bases):
        with contextlib.suppress(TypeError):  # an order the MRO cannot have
            self.mid.__bases__ = tuple(getattr(self, name) for name in bases)

    @rule(registrar=st.integers(0, 5), cls=st.integers(0, 3))
    def register(self, registrar, cls):
        registrar = [*self.targets[:2], *self.abcs][registrar]
        with contextlib.suppress(RuntimeError):  # a cycle
            registrar.register(self.classes[cls])

    @rule()
    def clear(self):
        attrs.cache_clear()

    @invariant()
    def every_answer_is_isinstances(self):
        for obj in [*self.objects, *self.classes]:
            for cls in self.targets:
                first = outcome(lambda: attrs.conforms(obj, cls))  # noqa: B023
                expected = outcome(lambda: isinstance(obj, cls))  # noqa: B023
                again = outcome(lambda: attrs.conforms(obj, cls))  # noqa: B023
                assert first == expected == again, (obj, cls)

    def teardown(self):
        attrs.cache_clear()


ChangingConformance.TestCase.settings = settings(
    max_examples=examples(150), stateful_step_count=30, deadline=None
)
test_conforms_answers_as_isinstance_while_classes_change = ChangingConformance.TestCase

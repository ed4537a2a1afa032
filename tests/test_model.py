"""The cache checked against a model of its contract: at most 64 stored keys,
each answering what was first computed for it until cache_clear, and every key
not stored answering the truth.

The model holds no reference to the objects of its keys, as a user would not:
that the cache keeps them alive is part of what it checks.  A new object must
never take the address of one in a stored key.
"""

import gc

import pytest
from hypothesis import event, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

from support import examples
from varn.libs import attrs

pytestmark = pytest.mark.no_leak_check  # hypothesis keeps growing state of its own

POOL = 64
NAMES = ("a", "b", "c", "d")
names = st.lists(st.sampled_from(NAMES), max_size=4)
CONSTANT_SHAPES = [(), ("a",), ("a", "b"), ("b", "c", "d"), ("d", "d")]


class Meta(type):
    d = "from the metaclass"


class CacheContract(RuleBasedStateMachine):
    @initialize()
    def start_empty(self):
        attrs.cache_clear()
        self.stored = {}  # (id(type), id(shape)) -> answer
        self.classes = []
        self.shapes = list(CONSTANT_SHAPES)

    def fresh(self, obj):
        """Registers a new object, which must not sit where a stored key points.
        (The empty tuple is a singleton, never new.)"""
        if obj != ():
            assert all(id(obj) not in key for key in self.stored), "a stored object was freed"
        return obj

    @rule(
        class_names=st.sets(st.sampled_from(NAMES)),
        instance_names=st.sets(st.sampled_from(NAMES)),
        with_meta=st.booleans(),
    )
    def new_class(self, class_names, instance_names, with_meta):
        def __init__(self):
            for name in instance_names:
                setattr(self, name, 1)

        namespace = dict.fromkeys(class_names, 0) | {"__init__": __init__}
        self.classes.append(self.fresh((Meta if with_meta else type)("C", (), namespace)))

    @rule(shape=names)
    def new_shape(self, shape):
        self.shapes.append(self.fresh(tuple(shape)))

    @precondition(lambda self: self.classes)
    @rule(data=st.data())
    def drop_class(self, data):
        self.classes.remove(data.draw(st.sampled_from(self.classes)))
        gc.collect()

    @precondition(lambda self: len(self.shapes) > len(CONSTANT_SHAPES))
    @rule(data=st.data())
    def drop_shape(self, data):
        self.shapes.remove(data.draw(st.sampled_from(self.shapes[len(CONSTANT_SHAPES) :])))

    def check(self, kind, cls, shape):
        if kind == "instance":
            obj, answer, key_type = cls(), attrs.attr_check, cls
        elif kind == "class":
            obj, answer, key_type = cls, attrs.attr_check, type(cls)
        else:
            obj, answer, key_type = cls, attrs.type_attr_check, cls
        got = answer(obj, shape)
        key = (id(key_type), id(shape))
        if key in self.stored:
            assert got is self.stored[key]
        else:
            assert got is all(hasattr(obj, name) for name in shape)
            if len(self.stored) < POOL:
                self.stored[key] = got
            else:
                event("a new key met the full pool")

    @precondition(lambda self: self.classes)
    @rule(data=st.data(), kind=st.sampled_from(["instance", "class", "type"]))
    def check_one(self, data, kind):
        self.check(
            kind, data.draw(st.sampled_from(self.classes)), data.draw(st.sampled_from(self.shapes))
        )

    @precondition(lambda self: self.classes)
    @rule(data=st.data(), count=st.integers(1, 70))
    def check_many_fresh_shapes(self, data, count):
        """Reaches the full pool: many throwaway shapes, each a new key."""
        cls = data.draw(st.sampled_from(self.classes))
        for _ in range(count):
            self.check("instance", cls, self.fresh(tuple(data.draw(names))))

    @rule()
    def clear(self):
        attrs.cache_clear()
        self.stored.clear()

    @precondition(lambda self: self.classes)
    @rule(data=st.data(), name=st.sampled_from(NAMES))
    def add_class_attribute(self, data, name):
        setattr(data.draw(st.sampled_from(self.classes)), name, 0)

    @precondition(lambda self: self.classes)
    @rule(data=st.data(), name=st.sampled_from(NAMES))
    def delete_class_attribute(self, data, name):
        cls = data.draw(st.sampled_from(self.classes))
        if name in vars(cls):
            delattr(cls, name)

    @invariant()
    def size_is_the_models(self):
        if hasattr(self, "stored"):
            assert attrs.cache_size() == len(self.stored)


@pytest.fixture(autouse=True)
def frozen_heap():
    """Leaves what exists before the run (pytest's, hypothesis's) out of the
    collections that drop_class makes: each walks only what the run made."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


CacheContract.TestCase.settings = settings(
    max_examples=examples(150), stateful_step_count=40, deadline=None
)
test_cache_keeps_its_contract = CacheContract.TestCase

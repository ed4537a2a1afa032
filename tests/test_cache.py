"""cache_size and cache_clear, and the cache's contract as Python sees it:
64 entries, kept until cleared, each holding its type and shape alive."""

import random
import sys

import pytest

from support import Recorder, fresh, run_python
from varn.libs import attrs

POOL = 64
SHAPE = ("a",)


def fill(count):
    """Stores `count` new entries, each an int against a shape of its own."""
    for _ in range(count):
        attrs.attr_check(1, fresh("real"))


def test_size_and_clear_on_an_empty_cache():
    assert attrs.cache_size() == 0
    assert attrs.cache_clear() is None
    assert attrs.cache_size() == 0


def test_each_new_pair_is_one_entry():
    shape = fresh("real")
    attrs.attr_check(1, shape)
    attrs.attr_check(2, shape)
    assert attrs.cache_size() == 1
    attrs.attr_check(1.0, shape)  # another type
    attrs.attr_check(1, fresh("real"))  # an equal, distinct tuple
    assert attrs.cache_size() == 3


def test_full_pool_stores_no_new_key_but_still_answers():
    obj = Recorder(a=1)
    shapes = [fresh("a") for _ in range(POOL)]
    for shape in shapes:
        assert attrs.attr_check(obj, shape) is True
    assert attrs.cache_size() == POOL
    obj.lookups.clear()

    extra = fresh("a")
    assert attrs.attr_check(obj, extra) is True
    assert attrs.attr_check(obj, extra) is True
    assert obj.lookups == ["a", "a"], "not stored, so computed every time"
    obj.lookups.clear()

    for shape in shapes:
        assert attrs.attr_check(obj, shape) is True
    assert obj.lookups == [], "the stored keys still answer from the cache"
    assert attrs.cache_size() == POOL


def test_clear_forgets_every_key_and_frees_every_entry():
    shape = ("a",)
    obj = Recorder(a=1)
    attrs.attr_check(obj, shape)
    fill(POOL - 1)
    attrs.cache_clear()
    assert attrs.cache_size() == 0
    attrs.attr_check(obj, shape)
    assert obj.lookups == ["a", "a"]
    fill(POOL - 1)
    assert attrs.cache_size() == POOL


# Free-threaded 3.13 makes every class immortal that is created once a second
# thread has started, so that whether a class here could be freed would hang
# on the tests before it: these two run in a fresh interpreter, where no
# thread has started.
@pytest.mark.no_leak_check
def test_an_entry_holds_its_type_and_shape_until_cleared():
    run_python("""
        import sys
        from varn.libs import attrs

        cls, shape = type("Temp", (), {"a": 1}), tuple(["a"])
        refs = sys.getrefcount(cls), sys.getrefcount(shape)
        held = refs[0] + 1, refs[1] + 1
        attrs.type_attr_check(cls, shape)
        assert (sys.getrefcount(cls), sys.getrefcount(shape)) == held
        attrs.type_attr_check(cls, shape)  # a hit takes nothing
        attrs.attr_check(cls(), shape)  # nor does a store over the same pair
        assert (sys.getrefcount(cls), sys.getrefcount(shape)) == held
        attrs.cache_clear()
        assert (sys.getrefcount(cls), sys.getrefcount(shape)) == refs
    """)


def test_full_pool_takes_no_references():
    fill(POOL)
    shape = fresh("real")
    refs = sys.getrefcount(shape)
    attrs.attr_check(1, shape)
    assert sys.getrefcount(shape) == refs


@pytest.mark.no_leak_check
def test_stored_objects_are_freed_after_clear():
    run_python("""
        import gc, weakref
        from varn.libs import attrs

        cls = type("Temp", (), {})
        attrs.type_attr_check(cls, ("a",))
        cls_ref = weakref.ref(cls)
        del cls
        gc.collect()
        assert cls_ref() is not None, "the entry keeps its type alive"
        attrs.cache_clear()
        gc.collect()
        assert cls_ref() is None, "cleared, the type is freed"
    """)


def test_a_dropped_shape_never_lends_its_answer_to_a_new_one():
    # Throwaway shapes: their addresses come back again and again.  An entry
    # keyed by a dead tuple's address would answer for the next tuple there.
    rng = random.Random(1234)
    wrong = 0
    for i in range(2000):
        name = rng.choice(["real", "missing"])
        if attrs.attr_check(1, fresh(name)) is not (name == "real"):
            wrong += 1
        if i % 50 == 0:
            attrs.cache_clear()
    assert wrong == 0


def test_clearing_inside_a_lookup_keeps_the_outer_answer():
    class ClearsCache:
        def __getattr__(self, name):
            attrs.cache_clear()
            return 1

    fill(10)
    assert attrs.attr_check(ClearsCache(), ("a",)) is True
    assert attrs.cache_size() == 1
    # The class itself lacks 'a': only the stored answer can say True.
    assert attrs.type_attr_check(ClearsCache, ("a",)) is True


@pytest.mark.parametrize("stored_before", [0, POOL - 1], ids=["empty", "one node left"])
def test_a_nested_check_of_the_same_key_is_overwritten_by_the_outer_answer(stored_before):
    class Nests:
        nesting = True

        def __getattr__(self, name):
            if Nests.nesting:
                Nests.nesting = False
                # Same key (Nests, SHAPE); this inner call sees 'a' missing
                # and stores False, in the last free node if only one is left.
                assert attrs.attr_check(self, SHAPE) is False
                return 1
            raise AttributeError(name)

    fill(stored_before)
    assert attrs.attr_check(Nests(), SHAPE) is True
    assert attrs.cache_size() == stored_before + 1
    assert attrs.type_attr_check(Nests, SHAPE) is True


@pytest.mark.parametrize("clear_again", [False, True], ids=["store", "store and clear"])
def test_finalisers_run_by_clear_find_an_empty_cache(clear_again):
    seen = []

    class DyingShape(tuple):
        def __del__(self):
            seen.append(attrs.cache_size())
            attrs.attr_check(1.0, ("real",))  # re-enters and stores
            if clear_again:
                attrs.cache_clear()  # a clear nested in the release of another

    for _ in range(3):
        attrs.attr_check(1, DyingShape(("real",)))
    fill(3)
    attrs.cache_clear()
    # Each finaliser sees the cache emptied of what cache_clear took, plus what
    # the finalisers before it stored and did not clear.
    assert seen == ([0, 0, 0] if clear_again else [0, 1, 1])
    assert attrs.cache_size() == (0 if clear_again else 1)
    if not clear_again:
        assert attrs.attr_check(1.0, ("real",)) is True


def test_a_lookup_that_fills_the_pool_leaves_the_outer_answer_unstored():
    fillers = [fresh("real") for _ in range(POOL)]

    class Fills:
        def __getattr__(self, name):
            for shape in fillers:
                attrs.attr_check(1, shape)
            return 1

    shape = ("a",)
    assert attrs.attr_check(Fills(), shape) is True
    assert attrs.cache_size() == POOL
    # Not stored: the class itself lacks 'a', and a fresh check says so.
    assert attrs.type_attr_check(Fills, shape) is False


@pytest.mark.parametrize("reentry", ["clear", "nested same key", "fill pool"])
def test_reentry_from_metaclass_attributes(reentry):
    fillers = [fresh("real") for _ in range(POOL)]
    shape = ("x",)
    nested = []

    class Meta(type):
        def __getattr__(cls, name):
            if name != "x" or nested:
                raise AttributeError(name)  # the nested check sees no x
            if reentry == "clear":
                attrs.cache_clear()
            elif reentry == "nested same key":
                nested.append(True)
                assert attrs.type_attr_check(cls, shape) is False
                nested.clear()
            else:
                for other in fillers:
                    attrs.attr_check(1, other)
            return 1

    class Plain:
        pass

    class WithX(metaclass=Meta):
        pass

    assert attrs.type_attr_check(WithX, shape) is True
    assert attrs.type_attr_check(Plain, shape) is False
    assert attrs.cache_size() == (POOL if reentry == "fill pool" else 2)
    nested.append(True)  # from here on, computing the answer anew gives False
    outer_answer_stored = reentry != "fill pool"
    assert attrs.type_attr_check(WithX, shape) is outer_answer_stored

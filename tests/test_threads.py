"""Threads and re-entry: the cache is shared by every thread and by code that
attribute lookups run, and must stay consistent through both."""

import random
import sys
import threading
import time

import pytest

from support import fresh
from varn.libs import attrs

POOL = 64
THREADS = 8
NAMES = ("a", "b", "c")


@pytest.fixture
def rapid_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def make_class(present, slow):
    """A class with the attributes `present`; when `slow`, each lookup of one
    of them yields the GIL to other threads first."""
    namespace = {}
    for name in present:
        if slow:
            namespace[name] = property(lambda self: time.sleep(0) or 1)
        else:
            namespace[name] = 1
    return type("".join(present) or "empty", (), namespace)


@pytest.mark.no_leak_check  # threads leave interpreter state behind
def test_threads_checking_clearing_and_sizing_at_once(rapid_switching):
    classes = [
        make_class(names, slow)
        for names in [(), ("a",), ("a", "b"), NAMES]
        for slow in (False, True)
    ]
    shapes = [fresh(*random.Random(i).sample(NAMES, i % 4)) for i in range(100)]
    errors = []

    def work(seed):
        rng = random.Random(seed)
        try:
            for _ in range(3000):
                cls, shape = rng.choice(classes), rng.choice(shapes)
                truth = all(name in vars(cls) for name in shape)
                op = rng.random()
                if op < 0.45:
                    assert attrs.attr_check(cls(), shape) is truth
                elif op < 0.9:
                    assert attrs.type_attr_check(cls, shape) is truth
                elif op < 0.95:
                    assert attrs.has_attrs(cls(), "a", *shape) is (truth and "a" in vars(cls))
                elif op < 0.98:
                    assert 0 <= attrs.cache_size() <= POOL
                else:
                    attrs.cache_clear()
        except BaseException as error:  # reported by the main thread
            errors.append(error)

    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert 0 <= attrs.cache_size() <= POOL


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

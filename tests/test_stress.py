"""Many threads at once on the one cache: checks of instances and of types,
has_shape, conforms, has_attrs, clears and sizes, lookups that clear the cache or let other
threads run while a check runs, classes and tuples that die young so that
their addresses come back, and __class__ swaps.  Every answer must be what
hasattr says, and the size must stay within the pool.  With the global lock,
the interpreter switches threads as often as it can; on a free-threaded
interpreter the threads really run together, and under ThreadSanitizer
(tox -e tsan) any data race fails the run.

ATTRS_STRESS_SECONDS sets how long it runs (default 2).
"""

import abc
import collections.abc
import os
import random
import sys
import threading
import time
import typing

import pytest

from varn.libs import attrs

THREADS = 8
SECONDS = float(os.environ.get("ATTRS_STRESS_SECONDS", "2"))
NAMES = ("a", "b", "c", "d")

pytestmark = pytest.mark.no_leak_check  # threads leave interpreter state behind


class ClearingMeta(type):
    """Its classes clear the cache whenever an attribute is looked up on the
    class object itself through __getattr__."""

    def __getattr__(cls, name):
        attrs.cache_clear()
        raise AttributeError(name)


def make_class(present):
    """A class whose instances have the attributes `present`, each through a
    different road: a plain attribute, a property, a property that lets other
    threads run first, a method, and __getattr__ that clears the cache before
    answering."""
    namespace = {}
    for name in present:
        road = random.randrange(4)
        if road == 0:
            namespace[name] = 1
        elif road == 1:
            namespace[name] = property(lambda self: 1)
        elif road == 2:
            namespace[name] = property(lambda self: time.sleep(0) or 1)
        else:
            namespace[name] = lambda self: None

    def __getattr__(self, name):
        attrs.cache_clear()
        raise AttributeError(name)

    namespace["__getattr__"] = __getattr__
    return ClearingMeta("".join(present) or "none", (), namespace)


def expected(obj, shape):
    return all(hasattr(obj, name) for name in shape)


@typing.runtime_checkable
class HasAB(typing.Protocol):
    a: int

    def b(self) -> None: ...


class HookedOnA(abc.ABC):  # noqa: B024 (a hook, no abstract methods)
    @classmethod
    def __subclasshook__(cls, other):
        return any("a" in vars(base) for base in other.__mro__) or NotImplemented


# What conforms is asked against: the classes made here never change, so
# isinstance asked right after must say the same.
TARGETS = [HasAB, HookedOnA, collections.abc.Hashable, object, int, (HasAB, int)]


def worker(seed, classes, shapes, stop, failures):
    rng = random.Random(seed)
    # Two classes with the same attributes, for __class__ swaps that keep
    # every answer the same.
    twin_a, twin_b = (type(f"Twin{seed}{k}", (), {"a": 1, "b": 2}) for k in "ab")
    swapped = twin_a()
    try:
        while not stop.is_set():
            step = rng.randrange(13)
            if step == 0:
                attrs.cache_clear()
            elif step == 1:
                size = attrs.cache_size()
                if not 0 <= size <= 64:
                    failures.append(f"size {size}")
            elif step == 2:
                # Short-lived class and tuple: their addresses will be reused.
                cls = make_class(rng.sample(NAMES, rng.randrange(len(NAMES) + 1)))
                shape = tuple(rng.sample(NAMES, rng.randrange(1, 3)))
                obj = cls()
                for _ in range(2):
                    if attrs.attr_check(obj, shape) is not expected(obj, shape):
                        failures.append(f"short-lived {cls.__name__} {shape}")
            elif step == 3:
                swapped.__class__ = twin_b if type(swapped) is twin_a else twin_a
                if attrs.attr_check(swapped, ("a", "b")) is not True:
                    failures.append("swapped")
                if attrs.has_shape(swapped, ("a", "b")) is not True:
                    failures.append("has_shape swapped")
            elif step == 4:
                obj, shape = rng.choice(classes)(), rng.choice(shapes)
                if attrs.has_attrs(obj, "a", *shape) is not expected(obj, ("a", *shape)):
                    failures.append(f"has_attrs {type(obj).__name__} {shape}")
            elif step >= 11:
                target, cls = rng.choice(classes), rng.choice(TARGETS)
                obj = target if step == 11 else target()
                if attrs.conforms(obj, cls) is not isinstance(obj, cls):
                    failures.append(f"conforms {obj!r} {cls}")
            elif step >= 9:
                # has_shape is exact, so every class and shape will do.
                cls, shape = rng.choice(classes), rng.choice(shapes)
                target = cls if step == 9 else cls()
                if attrs.has_shape(target, shape) is not expected(target, shape):
                    failures.append(f"has_shape {target!r} {shape}")
            else:
                cls = rng.choice(classes)
                shape = rng.choice(shapes)
                target = cls if step == 5 else cls()
                check = attrs.type_attr_check if step == 5 else attrs.attr_check
                if check(target, shape) is not expected(target, shape):
                    failures.append(f"{check.__name__} {cls.__name__} {shape}")
    except Exception as error:  # any exception is a failure here
        failures.append(repr(error))


@pytest.fixture
def rapid_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_threads_hammering_the_cache_get_only_true_answers(rapid_switching):
    rng = random.Random(7)
    classes = [make_class(rng.sample(NAMES, k)) for k in range(len(NAMES) + 1) for _ in range(3)]
    shapes = [tuple(rng.sample(NAMES, k)) for k in range(4) for _ in range(8)]
    stop = threading.Event()
    failures = []
    threads = [
        threading.Thread(target=worker, args=(seed, classes, shapes, stop, failures))
        for seed in range(THREADS)
    ]
    for thread in threads:
        thread.start()
    time.sleep(SECONDS)
    stop.set()
    for thread in threads:
        thread.join()
    assert failures == []
    assert 0 <= attrs.cache_size() <= 64


def test_bases_reassigned_while_has_shape_reads_the_mro():
    # Each assignment gives Leaf a new MRO and tag, so that the readers keep
    # analysing it, reading the MRO while the writer replaces it.
    a = type("A", (), {"m": lambda self: 1})
    b = type("B", (), {"m": lambda self: 2})
    leaf = type("Leaf", (a,), {})
    stop = threading.Event()
    failures = []

    def read():
        obj = leaf()
        while not stop.is_set():
            for target in (obj, leaf):
                if attrs.has_shape(target, ("m",)) is not True:
                    failures.append(f"m of {target!r}")
                if attrs.has_shape(target, ("m", "nope")) is not False:
                    failures.append(f"nope of {target!r}")

    readers = [threading.Thread(target=read) for _ in range(THREADS - 1)]
    for reader in readers:
        reader.start()
    deadline = time.monotonic() + min(SECONDS, 5)
    while time.monotonic() < deadline:
        leaf.__bases__ = (b,) if leaf.__bases__ == (a,) else (a,)
    stop.set()
    for reader in readers:
        reader.join()
    assert failures == []


@typing.runtime_checkable
class Closable(typing.Protocol):
    def close(self) -> None: ...


def method(self):
    return None


def test_registrations_and_new_members_are_seen_by_threads_checking_meanwhile(rapid_switching):
    # A writer registers classes with an ABC and gives instances a member,
    # one by one; readers must see no change made after their call, and
    # every member given before it; once all is done, conforms and
    # isinstance agree on every object.
    class Registry(abc.ABC):  # noqa: B024 (registered with, no abstract methods)
        pass

    kinds = [type(f"Kind{i}", (), {}) for i in range(400)]
    objects = [kind() for kind in kinds]
    done = [0]  # kinds registered and objects given a member so far
    stop = threading.Event()
    failures = []

    def reader(seed):
        rng = random.Random(seed)
        try:
            while not stop.is_set():
                i = rng.randrange(len(kinds))
                cls = Registry if rng.randrange(2) else Closable
                before = done[0]
                got = attrs.conforms(objects[i], cls)
                after = done[0]
                # The kind at `after` may be half done: kinds beyond it are
                # untouched.  A registration made before the call may still be
                # missed: on free-threaded 3.13 isinstance itself can cache a
                # no computed just before it.
                missed = i < before and not got and cls is Closable
                if missed or (i > after and got):
                    failures.append(f"{cls.__name__} {i}: {got} between {before} and {after}")
                if rng.randrange(50) == 0:
                    attrs.cache_clear()
        except Exception as error:  # any exception is a failure here
            failures.append(repr(error))

    threads = [threading.Thread(target=reader, args=(seed,)) for seed in range(THREADS - 1)]
    for thread in threads:
        thread.start()
    pause = SECONDS / len(kinds)
    for i, kind in enumerate(kinds):
        Registry.register(kind)
        objects[i].close = method
        done[0] = i + 1
        time.sleep(pause)
    stop.set()
    for thread in threads:
        thread.join()
    assert failures == []
    for obj in objects:
        for cls in (Registry, Closable):
            assert attrs.conforms(obj, cls) is isinstance(obj, cls)

"""The cache from load to exit, as the process around it lives: entries are
released while the runtime finalizes, whatever stores late; a child forked at
any moment finds the cache consistent and its lock free, and so does the exit
of a process whose threads fought for that lock."""

import os
import platform
import sys
import sysconfig
import time

import pytest

from support import run_python

pytestmark = pytest.mark.no_leak_check  # each test runs a fresh interpreter


def test_entries_are_released_while_the_interpreter_finalizes():
    done = run_python("""
        from varn.libs import attrs

        class Announces(type):
            def __del__(cls):
                print("released", cls.__name__, flush=True)

        attrs.type_attr_check(Announces("Kept", (), {}), ("x",))
        print("size", attrs.cache_size(), flush=True)
    """)
    assert done.stdout.split() == ["size", "1", "released", "Kept"]


def test_conforms_entries_are_released_while_the_interpreter_finalizes():
    done = run_python("""
        import abc
        from varn.libs import attrs

        class Announces(abc.ABCMeta):
            def __del__(cls):
                print("released", cls.__name__, flush=True)

        Kept = Announces("Kept", (), {})
        Asked = Announces("Asked", (), {})
        assert attrs.conforms(Asked(), Kept) is False
        del Kept, Asked
        print("stored", flush=True)
    """)
    assert done.stdout.split()[:1] == ["stored"]
    assert sorted(done.stdout.split()[1:]) == ["Asked", "Kept", "released", "released"]


# Stores made after the module's own exit callback has emptied the cache,
# each of a shape that only the cache holds, whose name says when it is made
# (+) and when it is freed (-).
LATE_STORE = """
    import atexit, os, sys, threading

    ORDER = sys.argv[1]

    class Name(str):
        def __new__(cls, text, write=os.write):
            write(1, b"+")
            return super().__new__(cls, text)

        def __del__(self, write=os.write):
            write(1, b"-")

    def store_one():
        attrs.attr_check(1, (Name("real"),))

    # Exit callbacks run last registered first: these run after the module's.
    if ORDER == "exit callback":
        atexit.register(store_one)
    elif ORDER == "daemon threads":
        go, daemons = threading.Event(), []

        @atexit.register
        def let_daemons_store():
            go.set()
            for daemon in daemons:
                daemon.join()

    from varn.libs import attrs

    if ORDER == "finalizer":
        class Late:  # finalized while the main module is torn down
            def __del__(self, store_one=store_one):
                store_one()

        late = Late()
    elif ORDER == "daemon threads":
        def store_late():
            go.wait()
            for _ in range(10):
                store_one()

        daemons.extend(threading.Thread(target=store_late, daemon=True) for _ in range(4))
        for daemon in daemons:
            daemon.start()
"""


@pytest.mark.parametrize("order", ["exit callback", "finalizer", "daemon threads"])
def test_what_is_stored_late_is_released_before_the_process_ends(order):
    done = run_python(LATE_STORE, order)
    made, freed = done.stdout.count("+"), done.stdout.count("-")
    assert made >= 1
    assert freed == made, f"{made - freed} of {made} names never freed"


FORKS = 200

# Threads store, size and clear while the main thread forks; every child
# takes the cache's lock in every way and checks its answers.  Prints the
# children that failed and those that had not ended after half a minute.
FORK_WHILE_STORING = """
    import abc, os, signal, sys, threading, time, warnings
    from varn.libs import attrs

    FORKS = int(sys.argv[1])
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() beside threads

    class Sized(abc.ABC):
        pass

    def hammer(seed, stop):
        classes = [type(f"C{i}", (), {"a": 1}) for i in range(4)]
        shapes = [(f"a{seed}_{i}",) for i in range(20)]
        while not stop.is_set():
            for shape in shapes:
                for cls in classes:
                    attrs.type_attr_check(cls, shape)
                    attrs.has_shape(cls(), shape)
                    attrs.conforms(cls(), Sized)
                    Sized.register(cls)
                attrs.cache_size()
            attrs.cache_clear()

    # The child leaves the ABC machinery alone: on free-threaded 3.13.5 a
    # child forked while threads dump and register an ABC can find that
    # ABC's own lock held for good, and hang in isinstance itself.
    def child():
        ok = (attrs.cache_size() <= 64
              and attrs.attr_check(1, ("real",)) is True
              and attrs.type_attr_check(int, ("imag", "nope")) is False
              and attrs.has_shape(1, ("real",)) is True
              and attrs.has_shape(int, ("imag", "nope")) is False
              and attrs.conforms(True, int) is True
              and attrs.conforms(1, str) is False)
        attrs.cache_clear()
        return ok and attrs.cache_size() == 0

    def reap(running):
        failed = 0
        while running:
            pid, status = os.waitpid(-1, os.WNOHANG)
            if pid == 0:
                break
            running.discard(pid)
            failed += os.waitstatus_to_exitcode(status) != 0
        return failed

    stop = threading.Event()
    threads = [threading.Thread(target=hammer, args=(seed, stop)) for seed in range(6)]
    for thread in threads:
        thread.start()
    running, failed = set(), 0
    for _ in range(FORKS):
        pid = os.fork()
        if pid == 0:
            try:
                os._exit(0 if child() else 1)
            finally:
                os._exit(2)
        running.add(pid)
        failed += reap(running)
    stop.set()
    for thread in threads:
        thread.join()
    deadline = time.monotonic() + 30
    while running and time.monotonic() < deadline:
        failed += reap(running)
        time.sleep(0.01)
    for pid in running:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    print("failed", failed, "hung", len(running))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_a_child_forked_while_threads_store_finds_the_cache_usable():
    done = run_python(FORK_WHILE_STORING, FORKS, timeout=300)
    assert done.stdout.split() == ["failed", "0", "hung", "0"]


# Daemon threads are still busy in every function when the program ends,
# never joined: lookups that run Python code and give up the interpreter's
# lock, stores, clears and sizes (on free-threaded builds, threads also wait
# for the cache's lock); and a finaliser checks and clears while the main
# module is torn down.  The main thread returns once every thread has gone
# round a few times.
EXIT_UNDER_FIRE = """
    import abc, os, sys, threading, time, types
    from varn.libs import attrs

    class Yields:
        @property
        def slow(self):
            time.sleep(0.0001)  # gives up the interpreter's lock
            return 1

    class Shaped:
        a = b = 1

    class Slow(abc.ABC):  # its hook gives up the interpreter's lock
        @classmethod
        def __subclasshook__(cls, other):
            time.sleep(0.0001)
            return NotImplemented

    # Few (type, name) pairs, always the same, so that the interpreter's own
    # type cache answers them: 3.13t can hang its own exit when a thread that
    # misses it waits for the type lock.  The shapes are new tuples, so that
    # the module stores a new key every time.
    def lookups():
        yield lambda: attrs.attr_check(Yields(), tuple(["slow"]))
        yield lambda: attrs.has_attrs(Yields(), "slow", "slow")
        yield lambda: attrs.has_shape(Yields(), tuple(["slow"]))
        yield lambda: attrs.conforms(Yields(), Slow)
        yield lambda: Slow.register(type("Registered", (), {}))
        yield attrs.cache_clear

    def stores():
        yield lambda: attrs.type_attr_check(Shaped, tuple(["a", "b"]))
        yield lambda: attrs.attr_check(Shaped(), tuple(["a", "b"]))
        yield lambda: attrs.attr_check(1, tuple(["real", "imag"]))
        yield lambda: attrs.has_shape(Shaped(), tuple(["a", "b"]))
        yield lambda: attrs.has_shape(Shaped, tuple(["a", "b"]))
        yield lambda: attrs.conforms(Shaped(), Slow)
        yield lambda: attrs.conforms(Shaped, type)
        yield attrs.cache_size
        yield attrs.cache_clear

    rounds = [0] * 8

    def busy(index, calls):
        while True:
            for call in calls:
                call()
            rounds[index] += 1

    class Finalizer:  # its functions held: the module's namespace is emptied first
        def __del__(self, check=attrs.attr_check, type_check=attrs.type_attr_check,
                    has_shape=attrs.has_shape, conforms=attrs.conforms,
                    clear=attrs.cache_clear, size=attrs.cache_size, write=os.write):
            check(1, ("real",))
            type_check(int, ("real",))
            has_shape(1, tuple(["real"]))
            conforms(True, int)
            clear()
            write(1, f"finalized {size()}".encode())  # sys.stdout may be gone

    # Held by a module of its own, which dies as the modules are torn down:
    # the threads' frames keep the main module's namespace alive.
    sys.modules["holds_a_finalizer"] = types.ModuleType("holds_a_finalizer")
    sys.modules["holds_a_finalizer"].late = Finalizer()
    for index in range(8):
        calls = list(lookups() if index < 2 else stores())
        threading.Thread(target=busy, args=(index, calls), daemon=True).start()
    while min(rounds) < 20:
        time.sleep(0.01)
    print("exiting", flush=True)
"""


# CPython 3.13 can itself crash as such a program ends: a daemon thread reads
# its thread state, which finalization may have freed meanwhile (CPython
# issue gh-124878, fixed in 3.14 only). glibc's allocator keeps
# that memory mapped and the read goes unseen; musl's returns it. With every
# call of this module replaced by plain Python, the program crashed here
# under load in 26 of 200 runs on the standard build and 1 of 100 on the
# free-threaded one.
CPYTHON_CRASHES_AT_EXIT = sys.version_info[:2] == (3, 13) and "musl" in (
    sysconfig.get_config_var("SOABI") or ""
)


@pytest.mark.skipif(CPYTHON_CRASHES_AT_EXIT, reason="CPython 3.13 on musl crashes here itself")
def test_the_program_exits_while_daemon_threads_are_busy_in_the_module():
    started = time.monotonic()
    done = run_python(EXIT_UNDER_FIRE, timeout=120)
    assert done.stdout.split() == ["exiting", "finalized", "0"], done.stderr
    assert not done.stderr
    assert time.monotonic() - started < 60


# A daemon thread sleeps inside a property, below a check of the module, when
# the program ends; a finaliser keeps module teardown busy until it wakes. It
# then wants the interpreter back, which is finalizing: some builds end such a
# thread with pthread_exit (free-threaded 3.13.5 here), whose unwinding stops
# the process at the first noexcept frame that has exception tables. Where
# the interpreter parks the thread instead (3.13.18, 3.14, 3.15) this cannot
# fail, whatever the build.
WOKEN_DURING_TEARDOWN = """
    import abc, sys, threading, time, types
    from varn.libs import attrs

    CHECK = sys.argv[1]

    def sleep():
        asleep.set()
        time.sleep(0.5)

    class Sleeps:
        @property
        def slow(self):
            sleep()
            return 1

    class SleepsInHook(abc.ABC):
        @classmethod
        def __subclasshook__(cls, other):
            sleep()
            return NotImplemented

    def check(check=getattr(attrs, CHECK)):
        check(Sleeps(), SleepsInHook if CHECK == "conforms" else tuple(["slow"]))

    class Finalizer:
        def __del__(self, sleep=time.sleep):
            sleep(1)  # the daemon thread wakes meanwhile

    asleep = threading.Event()
    threading.Thread(target=check, daemon=True).start()
    asleep.wait()
    sys.modules["holds_a_finalizer"] = types.ModuleType("holds_a_finalizer")
    sys.modules["holds_a_finalizer"].late = Finalizer()
"""


@pytest.mark.parametrize("check", ["attr_check", "has_shape", "conforms"])
def test_a_daemon_thread_woken_during_teardown_inside_a_check_ends_quietly(check):
    done = run_python(WOKEN_DURING_TEARDOWN, check)
    assert not done.stderr


# Many daemon threads take and give up the cache's lock when the program
# ends. The lock's unlock hands it straight to a thread that has waited
# longer than a millisecond; one handed it as the world stops never runs
# again, holding it, and the module's exit hook then waits for it forever,
# unless the lock is taken back once the runtime finalizes (without that,
# 20 of 20 runs here hang). Builds with the interpreter's lock have no lock
# of the module's.
HANDED_OVER_AT_EXIT = """
    import threading, time
    from varn.libs import attrs

    kinds = [type(f"Kind{i}", (), {"a": 1}) for i in range(64)]

    def contend():
        objects = [kind() for kind in kinds]
        while True:
            for obj in objects:
                attrs.attr_check(obj, ("a",))
                attrs.has_shape(obj, ("a",))
                attrs.conforms(obj, int)
            attrs.cache_clear()

    for _ in range(64):
        threading.Thread(target=contend, daemon=True).start()
    time.sleep(0.05)
"""


# CPython's own type lock can be handed over the same way, and the main
# thread then waits for it at exit: learning a type, has_shape and conforms
# read its MRO under that lock.  Free-threaded 3.13.5 built for aarch64 musl
# (run emulated here) hangs so in about 1 run of 100 of this program, waiting
# for the interpreter's lock, not the module's; no other build did in 120 or more.
TYPE_LOCK_HANDED_AT_EXIT = (
    platform.machine() == "aarch64"
    and "musl" in (sysconfig.get_config_var("SOABI") or "")
    and sys.version_info[:2] == (3, 13)
)


@pytest.mark.skipif(
    not sysconfig.get_config_var("Py_GIL_DISABLED"),
    reason="only free-threaded builds have the lock",
)
@pytest.mark.skipif(
    TYPE_LOCK_HANDED_AT_EXIT, reason="CPython 3.13 on aarch64 musl hangs here itself"
)
def test_the_lock_handed_to_a_thread_stopped_at_exit_is_taken_back():
    done = run_python(HANDED_OVER_AT_EXIT, timeout=60)
    assert not done.stderr

"""The cache from load to exit: entries are released while the runtime
finalizes, whatever stores late."""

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

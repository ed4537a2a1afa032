"""A reference-leak check for debug interpreters, enabled by --leaks=N.

Each test runs a few times to warm caches up, then N more times; around each
of those the interpreter's reference total and allocated blocks are taken with
the shape cache emptied and garbage collected.  A test fails when either count
grew on every one of the N runs: steady growth, not one-off noise.  Tests
marked no_leak_check run once, as usual.

conftest.py imports these hooks.
"""

import gc
import sys

import pytest

from varn.libs import attrs

WARMUPS = 3


def pytest_addoption(parser):
    parser.addoption(
        "--leaks",
        type=int,
        default=0,
        metavar="N",
        help="repeat each test N times after warming up and fail on "
        "steady growth of references or blocks (debug interpreter)",
    )


def pytest_configure(config):
    config.addinivalue_line("markers", "no_leak_check: run once even under --leaks")
    if config.getoption("leaks") and not hasattr(sys, "gettotalrefcount"):
        raise pytest.UsageError("--leaks needs a debug interpreter (sys.gettotalrefcount)")


def immortal_interned():
    """Strings interned for good, freed only when the runtime ends: a test
    that interns a new one is not leaking (CPython's own refleak runner
    leaves them out of its count of blocks too)."""
    try:
        return sys.getunicodeinternedsize(_only_immortal=True)
    except (AttributeError, TypeError):  # an interpreter that cannot tell
        return 0


def totals():
    attrs.cache_clear()  # stored entries own references until cleared
    # The interpreter's type cache keeps a reference to each name it caches,
    # even after the type dies: a test that makes a new class each run may
    # fill a new slot each run.
    sys._clear_internal_caches()
    gc.collect()
    return sys.gettotalrefcount(), sys.getallocatedblocks() - immortal_interned()


def growth(item, repeats):
    # Tests expect the empty cache their fixture gives them, on every run.
    for _ in range(WARMUPS):
        attrs.cache_clear()
        item.runtest()
    deltas = []
    for _ in range(repeats):
        refs, blocks = totals()
        item.runtest()
        refs_after, blocks_after = totals()
        deltas.append((refs_after - refs, blocks_after - blocks))
    return deltas


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item):
    repeats = item.config.getoption("leaks")
    deltas = None
    if repeats and not item.get_closest_marker("no_leak_check"):
        deltas = growth(item, repeats)
    result = yield
    if deltas:
        for what, index in (("references", 0), ("memory blocks", 1)):
            if all(delta[index] > 0 for delta in deltas):
                pytest.fail(
                    f"leaks {what}: grew by {[d[index] for d in deltas]} over {repeats} runs",
                    pytrace=False,
                )
    return result

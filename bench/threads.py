"""Free-threaded CPython: what a hit costs on one thread, and how hit
throughput grows with threads, beside operator.is_ and a dict memo.

    python3.13t bench/threads.py [--json out.json]

One thread: the hit timed right beside operator.is_ by ratios.py's means.
Threads: k threads (1, 2, 4, ... up to the cores, at most 8) start together
and each makes the same number of calls through a binding of its own;
throughput is calls per second over all threads, and its growth is the
throughput with k threads over that with one.  Each point is
the median of several runs.
"""

import argparse
import json
import operator
import os
import random
import statistics
import sys
import threading
import time

from cases import CASES, SETUP
from ratios import Pair, fast_locals_setup
from varn.libs import attrs

CALLS = 200_000
RUNS = 7


class Thing:
    def __init__(self):
        self.a = 1


class Method:
    def a(self): ...


def hit_ratio(rounds=101):
    """A hit beside operator.is_, timed as ratios.py times it."""
    namespace = {}
    exec(SETUP, namespace)
    case = next(case for case in CASES if case[0] == "attr_check hit, 1 name")
    pair = Pair(case, namespace, fast_locals_setup(namespace))
    rng = random.Random()
    return statistics.median(pair.ratio(rng) for _ in range(rounds))


def make_callers():
    """Each makes `CALLS` calls through local names, on an object and a shape
    of the calling thread's own: objects that several threads share pay for
    their reference counts, whatever is called with them."""
    memo = {}

    def own_key():
        obj, shape = Thing(), tuple(["a"])
        attrs.attr_check(obj, shape)
        memo[Thing, shape] = True
        return obj, shape

    def hits():
        check, (obj, s) = attrs.attr_check, own_key()
        for _ in range(CALLS):
            check(obj, s)

    def shape_hits():
        check, obj, s = attrs.has_shape, Method(), tuple(["a"])
        check(obj, s)  # remembered: Method settles the name
        for _ in range(CALLS):
            check(obj, s)

    def floor():
        is_, (obj, s) = operator.is_, own_key()
        for _ in range(CALLS):
            is_(obj, s)

    def dict_memo():
        table, (obj, s) = memo, own_key()
        for _ in range(CALLS):
            table[type(obj), s]

    return {
        "attr_check hit": hits,
        "has_shape hit": shape_hits,
        "operator.is_": floor,
        "dict memo": dict_memo,
    }


def throughput(function, threads):
    attrs.cache_clear()  # each run stores a key per thread: keep room for them
    barrier = threading.Barrier(threads + 1)

    def run():
        barrier.wait()
        function()

    workers = [threading.Thread(target=run) for _ in range(threads)]
    for worker in workers:
        worker.start()
    barrier.wait()
    start = time.perf_counter()
    for worker in workers:
        worker.join()
    return threads * CALLS / (time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--json", help="write the results here (report.py charts them)")
    args = parser.parse_args()
    if not hasattr(sys, "_is_gil_enabled") or sys._is_gil_enabled():
        sys.exit("threads.py: needs a free-threaded interpreter with the GIL off")
    counts = [k for k in (1, 2, 4, 8) if k <= min(8, os.cpu_count() or 1)]
    result = {
        "python": sys.version.split()[0],
        "hit ratio": hit_ratio(),
        "threads": counts,
        "throughput": {},
    }
    print(f"attr_check hit / operator.is_ on one thread: {result['hit ratio']:.3f}")
    for name, function in make_callers().items():
        rates = [statistics.median(throughput(function, k) for _ in range(RUNS)) for k in counts]
        result["throughput"][name] = rates
        growth = ", ".join(
            f"{k}: {rate / rates[0]:.2f}x" for k, rate in zip(counts, rates, strict=True)
        )
        print(f"{name:16} {rates[0] / 1e6:6.1f} M calls/s on 1 thread; growth {growth}")
    top = counts[-1]
    floor = result["throughput"]["operator.is_"]
    for name in ("attr_check hit", "has_shape hit"):
        ours = result["throughput"][name]
        relative = (ours[-1] / ours[0]) / (floor[-1] / floor[0])
        print(f"{name}: growth with {top} threads relative to operator.is_'s: {relative:.2f}")
        result[f"relative growth, {name}"] = relative
    if args.json:
        with open(args.json, "w") as out:
            json.dump(result, out, indent=1)


if __name__ == "__main__":
    main()

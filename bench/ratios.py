"""Times every case right beside its baseline, in one process, and reports
the median of the per-round ratios with its spread.

    python bench/ratios.py [--rounds 101] [--json out.json]

On a shared machine absolute times drift from one second to the next; a
ratio of two timings taken back to back does not.  Each round visits the
cases in a new random order; each visit prepares the cache for the case, then
times the case and its baseline, in random order, over the same number of
loops.  The ratio of a case is the median over the rounds; its spread is the
interquartile range.
"""

import argparse
import json
import platform
import random
import statistics
import sys
import sysconfig
import timeit

from cases import CASES, ONCE, SETUP

# Each statement is repeated in the timed loop so that the loop's own cost
# weighs little next to the call.
REPEAT = 10
# Roughly how long one timing runs.
TARGET_SECONDS = 0.01


def fast_locals_setup(namespace):
    # The statements run as a timeit function; binding every name of the
    # setup as a local there makes each lookup of `attrs`, `o`, ... a fast
    # local, as in ordinary code inside a function.
    names = [name for name in namespace if not name.startswith("__")]
    return "\n".join(f"{name} = _ns[{name!r}]" for name in names)


class Pair:
    """A case and its baseline, compiled, with a loop count of their own."""

    def __init__(self, case, namespace, setup):
        self.name, statement, self.prepare, floor = case
        repeat = 1 if self.name in ONCE else REPEAT
        self.case = timeit.Timer("\n".join([statement] * repeat), setup, globals={"_ns": namespace})
        self.floor = timeit.Timer("\n".join([floor] * repeat), setup, globals={"_ns": namespace})
        self.namespace = namespace
        self.loops = 1
        self.reset()
        while self.name not in ONCE and self.case.timeit(self.loops) < TARGET_SECONDS / 4:
            self.loops *= 2
            self.reset()

    def reset(self):
        exec("attrs.cache_clear()\n" + self.prepare, self.namespace)

    def ratio(self, rng):
        if self.name in ONCE:
            return self.once(rng)
        self.reset()
        elapsed = {
            timer: timer.timeit(self.loops) for timer in rng.sample([self.case, self.floor], 2)
        }
        return elapsed[self.case] / elapsed[self.floor]

    def once(self, rng, tries=25):
        # One run is too short to time with precision: the least of several
        # runs of each, interleaved, each after its preparation.
        least = {self.case: float("inf"), self.floor: float("inf")}
        for _ in range(tries):
            for timer in rng.sample([self.case, self.floor], 2):
                self.reset()
                least[timer] = min(least[timer], timer.timeit(1))
        return least[self.case] / least[self.floor]


def measure(rounds, seed=None, only=""):
    namespace = {}
    exec(SETUP, namespace)
    setup = fast_locals_setup(namespace)
    cases = [case for case in CASES if only in case[0]]
    pairs = [Pair(case, namespace, setup) for case in cases]
    rng = random.Random(seed)
    ratios = {pair.name: [] for pair in pairs}
    for _ in range(rounds):
        rng.shuffle(pairs)
        for pair in pairs:
            ratios[pair.name].append(pair.ratio(rng))
    result = {}
    for name, _, _, _ in cases:
        low, median, high = statistics.quantiles(ratios[name], n=4)
        result[name] = {"median": median, "q1": low, "q3": high}
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=101)
    parser.add_argument("--json", help="write the results here")
    parser.add_argument("--only", default="", help="the cases whose name holds this text")
    args = parser.parse_args()
    result = {
        # 3.13.1t for a free-threaded build, apart from the standard one.
        "python": platform.python_version()
        + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""),
        "rounds": args.rounds,
        "cases": measure(args.rounds, only=args.only),
    }
    for name, ratio in result["cases"].items():
        print(f"{name:60} {ratio['median']:7.3f}  [{ratio['q1']:.3f}, {ratio['q3']:.3f}]")
    if args.json:
        with open(args.json, "w") as out:
            json.dump(result, out, indent=1)


if __name__ == "__main__":
    sys.exit(main())

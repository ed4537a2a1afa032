"""Absolute times: each case in one pyperf run, as ns per call and as a ratio
to the floor, operator.is_.  Ratios on a shared machine are better taken from
ratios.py, which times each case right beside its baseline.

    python bench/bench.py --fast --table times.md

Other pyperf options (--rigorous, -o out.json, ...) pass through.
"""

import timeit

import pyperf

from cases import CASES, FLOOR, FLOOR_NAME, ONCE, SETUP

# Each statement is repeated in the timed loop so that the loop's own cost
# weighs little next to the call.
REPEAT = 10

# pyperf times a statement many times over: cases that need preparing before
# every run are left to the side-by-side ratios.
TIMED = [(FLOOR_NAME, FLOOR, "")] + [
    (name, statement, prepare) for name, statement, prepare, _ in CASES if name not in ONCE
]


def add_cmdline_args(cmd, args):
    pass  # workers time only; the reports are written by the main process


def write_table(path, medians):
    floor = medians[FLOOR_NAME]
    lines = ["| case | ns per call | ratio to floor |", "|---|---:|---:|"]
    for name, ns in medians.items():
        lines.append(f"| {name} | {ns:.1f} | {ns / floor:.2f} |")
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")


def main():
    runner = pyperf.Runner(add_cmdline_args=add_cmdline_args)
    runner.argparser.add_argument("--table", help="write a Markdown table here")
    medians = {}
    for name, stmt, prepare in TIMED:
        timer = timeit.Timer("\n".join([stmt] * REPEAT), f"{SETUP}\n{prepare}")
        bench = runner.bench_time_func(name, timer.timeit, inner_loops=REPEAT)
        if bench is not None and not runner.args.worker:
            medians[name] = bench.median() * 1e9
    args = runner.args
    if args.worker or len(medians) != len(TIMED):
        return  # a worker, or a run limited to some cases (--bench ...)
    if args.table:
        write_table(args.table, medians)


if __name__ == "__main__":
    main()

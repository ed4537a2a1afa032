"""Times the attrs module against what users would write instead, in one pyperf
run, and reports each case as ns per call and as a ratio to the floor: the
cheapest two-argument call the standard library has, operator.is_.

    python bench/bench.py --fast --table results.md --chart results.png

Other pyperf options (--rigorous, -o out.json, ...) pass through.
"""

import timeit

import pyperf

# Each statement is repeated in the timed loop so that the loop's own cost
# weighs little next to the call.
REPEAT = 10

SETUP = """
import abc, operator, typing
from varn.libs import attrs

class Thing:
    def __init__(self):
        self.a = self.b = self.c = self.d = 1
        self.e = self.f = self.g = self.h = 1

o = Thing()
S1 = ("a",)
S2 = ("a", "b")
S3 = ("a", "b", "c")
S8 = ("a", "b", "c", "d", "e", "f", "g", "h")
FILLERS = [tuple(["a"]) for _ in range(64)]

@typing.runtime_checkable
class P3(typing.Protocol):
    a: int
    b: int
    c: int

class A3(abc.ABC):
    @classmethod
    def __subclasshook__(cls, other):
        return all(hasattr(other, n) for n in ("a", "b", "c")) or NotImplemented

_memo = {}
def memo_check(obj, shape):
    key = (type(obj), shape)
    try:
        return _memo[key]
    except KeyError:
        answer = _memo[key] = all(hasattr(obj, n) for n in shape)
        return answer

def fill(count):
    for shape in FILLERS[:count]:
        attrs.attr_check(o, shape)

attrs.cache_clear()
"""

# (name, statement, extra setup).  The setup stores what a hit needs.
CASES = [
    ("floor: operator.is_(o, S1)", "operator.is_(o, S1)", ""),
    ("attr_check hit, 1 name", "attrs.attr_check(o, S1)", "attrs.attr_check(o, S1)"),
    ("attr_check hit, 2 names", "attrs.attr_check(o, S2)", "attrs.attr_check(o, S2)"),
    ("attr_check hit, 8 names", "attrs.attr_check(o, S8)", "attrs.attr_check(o, S8)"),
    ("type_attr_check hit", "attrs.type_attr_check(Thing, S1)",
     "attrs.type_attr_check(Thing, S1)"),
    ("attr_check hit, 64 entries stored", "attrs.attr_check(o, S1)",
     "attrs.attr_check(o, S1); fill(63)"),
    ("attr_check miss, pool full, 3 names", "attrs.attr_check(o, S3)", "fill(64)"),
    ("has_attrs(o, 'a', 'b', 'c')", "attrs.has_attrs(o, 'a', 'b', 'c')", ""),
    ("hasattr(o, 'a')", "hasattr(o, 'a')", ""),
    ("hasattr chain, 3 names",
     "hasattr(o, 'a') and hasattr(o, 'b') and hasattr(o, 'c')", ""),
    ("all(hasattr(o, n) for n in S3)", "all(hasattr(o, n) for n in S3)", ""),
    ("dict memo, inline: _memo[type(o), S3]", "_memo[type(o), S3]", "memo_check(o, S3)"),
    ("dict memo, helper: memo_check(o, S3)", "memo_check(o, S3)", "memo_check(o, S3)"),
    ("isinstance(o, runtime_checkable Protocol)", "isinstance(o, P3)", ""),
    ("isinstance(o, ABC with __subclasshook__)", "isinstance(o, A3)", "isinstance(o, A3)"),
    ("attr_check hit, 3 names", "attrs.attr_check(o, S3)", "attrs.attr_check(o, S3)"),
    ("is_primitive(o)", "attrs.is_primitive(o)", ""),
    ("isinstance(o, (int, float, str, bytes, type(None)))",
     "isinstance(o, (int, float, str, bytes, type(None)))", ""),
    ("is_primitive('s')", "attrs.is_primitive('s')", ""),
    ("isinstance('s', (int, float, str, bytes, type(None)))",
     "isinstance('s', (int, float, str, bytes, type(None)))", ""),
]

FLOOR = CASES[0][0]

# (faster case, slower case, required speed-up): how each target is read off.
TARGETS = [
    ("attr_check hit, 1 name", FLOOR, 1 / 1.2),
    ("type_attr_check hit", FLOOR, 1 / 1.2),
    ("attr_check hit, 8 names", "attr_check hit, 1 name", 1 / 1.1),
    ("attr_check hit, 64 entries stored", "attr_check hit, 1 name", 1 / 1.1),
    ("attr_check hit, 3 names", "isinstance(o, runtime_checkable Protocol)", 10),
    ("attr_check hit, 3 names", "isinstance(o, ABC with __subclasshook__)", 8),
    ("attr_check hit, 3 names", "dict memo, helper: memo_check(o, S3)", 5),
    ("attr_check hit, 3 names", "dict memo, inline: _memo[type(o), S3]", 5),
    ("has_attrs(o, 'a', 'b', 'c')", "hasattr chain, 3 names", 1.4),
    ("is_primitive(o)", "isinstance(o, (int, float, str, bytes, type(None)))", 8),
    ("is_primitive('s')", "isinstance('s', (int, float, str, bytes, type(None)))", 8),
    ("attr_check miss, pool full, 3 names", "has_attrs(o, 'a', 'b', 'c')", 1 / 1.15),
]


def add_cmdline_args(cmd, args):
    pass  # workers time only; the reports are written by the main process


def write_table(path, medians):
    floor = medians[FLOOR]
    lines = ["| case | ns per call | ratio to floor |", "|---|---:|---:|"]
    for name, ns in medians.items():
        lines.append(f"| {name} | {ns:.1f} | {ns / floor:.2f} |")
    lines += ["", "| target | measured | required | met |", "|---|---:|---:|:-:|"]
    for fast, slow, needed in TARGETS:
        speedup = medians[slow] / medians[fast]
        if needed >= 1:
            what, got, want = f"{fast} vs {slow}", f"{speedup:.2f}x faster", f">= {needed:g}x"
        else:
            what, got, want = f"{fast} / {slow}", f"{1 / speedup:.2f}", f"<= {1 / needed:.2f}"
        lines.append(f"| {what} | {got} | {want} | {'yes' if speedup >= needed else 'no'} |")
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")


def write_chart(path, medians):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    floor = medians[FLOOR]
    names = list(medians)
    ratios = [medians[n] / floor for n in names]
    fig, ax = plt.subplots(figsize=(10, 0.35 * len(names) + 1.2))
    colours = ["tab:blue" if "attrs" in stmt else "tab:gray" for _, stmt, _ in CASES]
    ax.barh(names, ratios, color=colours)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_xlabel("time per call, as a ratio to operator.is_ (log scale); blue: attrs")
    for y, ratio in enumerate(ratios):
        ax.text(ratio, y, f" {ratio:.2f}", va="center", fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    runner = pyperf.Runner(add_cmdline_args=add_cmdline_args)
    runner.argparser.add_argument("--table", help="write a Markdown table here")
    runner.argparser.add_argument("--chart", help="write a PNG bar chart here")
    medians = {}
    for name, stmt, extra in CASES:
        timer = timeit.Timer("\n".join([stmt] * REPEAT), SETUP + extra)
        bench = runner.bench_time_func(name, timer.timeit, inner_loops=REPEAT)
        if bench is not None and not runner.args.worker:
            medians[name] = bench.median() * 1e9
    args = runner.args
    if args.worker or len(medians) != len(CASES):
        return  # a worker, or a run limited to some cases (--bench ...)
    if args.table:
        write_table(args.table, medians)
    if args.chart:
        write_chart(args.chart, medians)


if __name__ == "__main__":
    main()

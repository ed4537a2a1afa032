"""Turns several runs of ratios.py, on one or more interpreters, into the
full table of results and the targets, the README's summary of what a call
saves against what users write instead, and three charts.

    python bench/report.py RUN.json ... --table results.md --summary summary.md \
        --chart results.png --rotation-chart rotation.png \
        --threads THREADS.json --threads-chart threads.png

Each figure of the table is the range, over the runs on one interpreter, of
the median ratio each run measured: a figure that a further run would move
shows as a range, not as a number that flips.
"""

import argparse
import json
from collections import defaultdict

from cases import (
    AGAINST_HAS_ATTRS,
    AGAINST_HASATTR,
    AGAINST_ISINSTANCE,
    CASES,
    COMPARISONS,
    SPEEDUPS,
    TARGETS,
    rotation,
)

ROTATION_SIZES = (1, 2, 4, 8, 16, 32, 64)


def load(paths):
    """{python version: {case: [median of each run]}}, and the same for each
    speed-up: {python version: {(fast, slow): [slow / fast in each run]}}"""
    runs = defaultdict(lambda: defaultdict(list))
    speedups = defaultdict(lambda: defaultdict(list))
    for path in paths:
        with open(path) as source:
            run = json.load(source)
        cases = run["cases"]
        for name, ratio in cases.items():
            runs[run["python"]][name].append(ratio["median"])
        for fast, slow, _ in SPEEDUPS:
            speedups[run["python"]][fast, slow].append(
                cases[slow]["median"] / cases[fast]["median"]
            )
    versions = sorted(runs, key=version_key)
    return {v: runs[v] for v in versions}, {v: speedups[v] for v in versions}


def version_key(version):
    """3.13.1 before 3.13.1t (free-threaded) before 3.14.0."""
    free_threaded = version.endswith("t")
    return (*(int(part) for part in version.rstrip("t").split(".")), free_threaded)


def span(values):
    low, high = min(values), max(values)
    return f"{low:.2f}" if f"{low:.2f}" == f"{high:.2f}" else f"{low:.2f}\N{EN DASH}{high:.2f}"


def verdict(every_run, some_run):
    """A target met in every run, in none, or in some: near its bound, runs
    that differ by their noise alone fall on either side of it."""
    return "yes" if every_run else "some runs" if some_run else "no"


def baseline_of(name):
    if name in AGAINST_HAS_ATTRS:
        return "has_attrs, same names"
    if name in AGAINST_ISINSTANCE:
        return "isinstance, same arguments"
    return "hasattr, same name" if name in AGAINST_HASATTR else "floor"


def write_table(path, runs, speedups):
    versions = list(runs)
    counts = {len(medians) for version in versions for medians in runs[version].values()}
    lines = [
        f"Median ratio to the baseline, range over {'/'.join(map(str, sorted(counts)))} runs, "
        f"on CPython {', '.join(versions)}.",
        "",
        "| case | baseline | " + " | ".join(versions) + " |",
        "|---|---|" + "---:|" * len(versions),
    ]
    for name, _, _, _ in CASES:
        cells = [span(runs[version][name]) for version in versions]
        lines.append(f"| {name} | {baseline_of(name)} | " + " | ".join(cells) + " |")
    lines += [
        "",
        "Targets, met in every run (yes), in some, or in none (no):",
        "",
        "| target | required | " + " | ".join(versions) + " |",
        "|---|---:|" + ":-:|" * len(versions),
    ]
    for name, bound in TARGETS:
        met = [
            verdict(max(runs[version][name]) <= bound, min(runs[version][name]) <= bound)
            for version in versions
        ]
        lines.append(f"| {name} | <= {bound:g} | " + " | ".join(met) + " |")
    lines += [
        "",
        "| speed-up | required | " + " | ".join(versions) + " |",
        "|---|---:|" + "---:|" * len(versions),
    ]
    for fast, slow, factor in SPEEDUPS:
        cells = []
        for version in versions:
            values = speedups[version][fast, slow]
            cells.append(
                f"{span(values)}x " + verdict(min(values) >= factor, max(values) >= factor)
            )
        lines.append(f"| {fast} vs {slow} | >= {factor:g}x | " + " | ".join(cells) + " |")
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")


def times(value):
    """A speed-up to two significant digits."""
    return f"{value:.0f}" if value >= 10 else f"{value:.1f}"


def speedup_span(slow, fast):
    """The range over the runs of how many times faster `fast` is, each run's
    two medians taken together."""
    values = [s / f for s, f in zip(slow, fast, strict=True)]
    low, high = times(min(values)), times(max(values))
    return (
        f"{low}\N{MULTIPLICATION SIGN}"
        if low == high
        else f"{low}\N{EN DASH}{high}\N{MULTIPLICATION SIGN}"
    )


def write_summary(path, runs):
    versions = list(runs)
    lines = [
        "| instead of | with the module | " + " | ".join(f"CPython {v}" for v in versions) + " |",
        "|---|---|" + "---:|" * len(versions),
    ]
    for theirs_text, theirs, ours_text, ours in COMPARISONS:
        cells = [speedup_span(runs[v][theirs], runs[v][ours]) for v in versions]
        lines.append(f"| {theirs_text} | {ours_text} | " + " | ".join(cells) + " |")
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")


def pyplot():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def mean(values):
    return sum(values) / len(values)


def write_chart(path, runs):
    plt = pyplot()
    names = [name for name, _, _, _ in CASES if "rotation" not in name]
    versions = list(runs)
    fig, ax = plt.subplots(figsize=(10, 0.42 * len(names) + 1.5))
    height = 0.8 / len(versions)
    for k, version in enumerate(versions):
        ys = [y + k * height for y in range(len(names))]
        ratios = [mean(runs[version][name]) for name in names]
        ax.barh(ys, ratios, height=height, label=f"CPython {version}")
    ax.set_yticks([y + 0.4 - height / 2 for y in range(len(names))])
    ax.set_yticklabels([f"{name}  [{baseline_of(name)}]" for name in names], fontsize=8)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_xlabel("time per call as a ratio to its baseline, timed side by side (log scale)")
    ax.legend(loc="lower right", fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def write_rotation_chart(path, runs):
    plt = pyplot()
    fig, (curve, clear) = plt.subplots(
        1, 2, figsize=(11, 4.2), gridspec_kw={"width_ratios": [3, 1]}
    )
    for version in runs:
        for layout, style in (("consecutive", "-o"), ("scattered", "--s")):
            ratios = [mean(runs[version][rotation(layout, n)[0]]) for n in ROTATION_SIZES]
            curve.plot(ROTATION_SIZES, ratios, style, label=f"{version}, {layout}")
    curve.set_xscale("log", base=2)
    curve.set_xticks(ROTATION_SIZES, [str(n) for n in ROTATION_SIZES])
    curve.set_ylim(0.8, 1.3)
    curve.axhline(1.10, color="red", linewidth=0.8, linestyle=":")
    curve.set_xlabel("keys in rotation on one object")
    curve.set_ylabel("attr_check hit / operator.is_")
    curve.legend(fontsize=7, ncol=2)
    versions = list(runs)
    clear.bar(versions, [mean(runs[v]["cache_clear(), empty cache"]) for v in versions])
    clear.axhline(2.0, color="red", linewidth=0.8, linestyle=":")
    clear.set_ylabel("cache_clear() on an empty cache / operator.is_")
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def write_threads_chart(path, source):
    with open(source) as data:
        result = json.load(data)
    plt = pyplot()
    fig, ax = plt.subplots(figsize=(7, 4.2))
    counts = result["threads"]
    for name, rates in result["throughput"].items():
        ax.plot(counts, [rate / rates[0] for rate in rates], "-o", label=name)
    ax.plot(counts, counts, ":", color="gray", label="ideal")
    ax.set_xticks(counts)
    ax.set_xlabel("threads, each calling through its own binding")
    ax.set_ylabel("throughput / throughput on one thread")
    ax.set_title(f"Hits on free-threaded CPython {result['python']}")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("runs", nargs="*")
    parser.add_argument("--table")
    parser.add_argument("--summary")
    parser.add_argument("--chart")
    parser.add_argument("--rotation-chart")
    parser.add_argument("--threads", help="a result of threads.py")
    parser.add_argument("--threads-chart")
    args = parser.parse_args()
    if args.threads and args.threads_chart:
        write_threads_chart(args.threads_chart, args.threads)
    runs, speedups = load(args.runs)
    if args.table:
        write_table(args.table, runs, speedups)
    if args.summary:
        write_summary(args.summary, runs)
    if args.chart:
        write_chart(args.chart, runs)
    if args.rotation_chart:
        write_rotation_chart(args.rotation_chart, runs)


if __name__ == "__main__":
    main()

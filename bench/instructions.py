"""Counts the instructions that one call of each attrs case costs, with
valgrind's callgrind: repeatable where wall-clock timing on a shared machine
is not.  Reports each case's count above its baseline (the floor
operator.is_(o, S1), or has_attrs or hasattr with the same names), per call.

    python bench/instructions.py [PYTHON ...]

runs the cases under each interpreter given (each must have the module
installed), or under this one.  Each case runs N and 2N times in separate
processes; the difference, divided by N, is the cost of one iteration without
start-up or setup.
"""

import os
import platform
import re
import subprocess
import sys
import tempfile
from pathlib import Path

from cases import CASES, ONCE, SETUP

N = 10000
COUNTED_NAMES = [
    "attr_check hit, 1 name",
    "attr_check hit, 8 names",
    "type_attr_check hit",
    "attr_check hit, 64 keys in rotation, consecutive",
    "attr_check hit, 64 keys in rotation, scattered",
    "cache_clear(), empty cache",
    "first check of a new pair",
    "attr_check miss, pool full, 3 names",
    "has_attrs(o, 'a', 'b', 'c')",
    "is_primitive(o)",
    "has_shape hit, methods, 3 names",
    "has_shape hit, class asked about itself",
    "has_shape, a function's own attribute",
    "has_shape, an instance lacking the name",
    "conforms hit, protocol match",
    "conforms hit, protocol miss, instance dictionary read",
    "conforms hit, protocol miss, no instance dictionary",
    "conforms hit, data member held by the instance",
    "conforms hit, nominal subclass",
    "conforms hit, Mapping on a dict",
]
COUNTED = [
    case
    for case in CASES
    if case[0] in COUNTED_NAMES or case[0].startswith("has_shape against hasattr")
]
# Keys per iteration of a case's statement.
KEYS = {
    "attr_check hit, 64 keys in rotation, consecutive": 64,
    "attr_check hit, 64 keys in rotation, scattered": 64,
    "first check of a new pair": 64,
}


def instructions(python, program):
    with tempfile.NamedTemporaryFile(suffix=".out") as out:
        # Without address randomisation the cache meets the same addresses in
        # every run, and so the same index slots; with a fixed hash seed the
        # setup costs the same in every run.
        subprocess.run(
            [
                "setarch",
                platform.machine(),
                "--addr-no-randomize",
                "valgrind",
                "--tool=callgrind",
                f"--callgrind-out-file={out.name}",
                python,
                "-c",
                program,
            ],
            check=True,
            capture_output=True,
            env={**os.environ, "PYTHONHASHSEED": "0"},
        )
        summary = re.search(r"^summary: (\d+)", Path(out.name).read_text(), re.M)
        return int(summary.group(1))


# The names the statements use, bound as fast locals of the timed function.
LOCALS = ["o", "S1", "S2", "S3", "S8", "Thing", "operator", "attrs", "ROTATIONS", "FRESH"]
LOCALS += ["m", "Methods", "SN", "function", "JINJA"]
LOCALS += ["has_shape", "hasattr_", "pr", "g", "bound", "counted", "types", "WithValue"]
LOCALS += ["SP", "SNAME", "SSN", "SV", "SM"]
LOCALS += [
    "Closable3",
    "bare",
    "slotted",
    "holder",
    "Named",
    "derived",
    "Base",
    "mapping",
    "Mapping",
]


def per_iteration(python, statement, prepare):
    def program(n):
        # Inside a function the names are fast locals, as in timeit.
        return (
            f"{SETUP}\nattrs.cache_clear()\n{prepare}\n"
            f"def run({', '.join(f'{name}={name}' for name in LOCALS)}):\n"
            f"    for _ in range({n}):\n        {statement}\n"
            f"run()\n"
        )

    return (instructions(python, program(2 * N)) - instructions(python, program(N))) / N


def report(python):
    version = subprocess.run(
        [python, "-c", "import platform; print(platform.python_version())"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.strip()
    print(f"CPython {version}: instructions per call above the baseline")
    floors = {}
    for name, statement, prepare, floor in COUNTED:
        keys = KEYS.get(name, 1)
        if name in ONCE:
            # Each iteration forgets the new pairs again; the baseline makes the
            # same call on an empty cache, so the count includes releasing them.
            statement = f"attrs.cache_clear()\n        {statement}"
            floor = f"attrs.cache_clear()\n        {floor}"
            name += ", its clear included"
        if floor not in floors:
            floors[floor] = per_iteration(python, floor, "")
        above = (per_iteration(python, statement, prepare) - floors[floor]) / keys
        baseline = floor.split("(")[0] if floor.startswith(("has", "attrs.has")) else "floor"
        if baseline == "hasattr_":
            baseline = "hasattr"
            above = f"{above:+.1f}, {(above + floors[floor]) / floors[floor]:.3f}x"
        above = above if isinstance(above, str) else f"{above:8.1f}"
        print(f"  {name:52} {above:>8}  (baseline: {baseline}, {floors[floor] / keys:.1f})")


def main():
    for python in sys.argv[1:] or [sys.executable]:
        report(python)


if __name__ == "__main__":
    main()

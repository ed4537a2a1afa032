"""Counts the instructions that one call of each case costs, with valgrind's
callgrind: repeatable where wall-clock timing on a shared machine is not.

    python bench/instructions.py

Each case runs N and 2N times in separate processes; the difference, divided
by N, is the cost of one call (loop included) without start-up or setup.
"""

import platform
import re
import subprocess
import sys
import tempfile

N = 20000

SETUP = """
import operator
from varn.libs import attrs
class Thing:
    def __init__(self):
        self.a = self.b = self.c = 1
o = Thing()
S1 = ("a",)
S3 = ("a", "b", "c")
FILLERS = [tuple(["a"]) for _ in range(64)]
def fill(count):
    for shape in FILLERS[:count]:
        attrs.attr_check(o, shape)
"""

CASES = [
    ("floor: operator.is_(o, S1)", "operator.is_(o, S1)", ""),
    ("attr_check hit", "attrs.attr_check(o, S1)", "attrs.attr_check(o, S1)"),
    ("type_attr_check hit", "attrs.type_attr_check(Thing, S1)",
     "attrs.type_attr_check(Thing, S1)"),
    ("attr_check miss, pool full, 3 names", "attrs.attr_check(o, S3)", "fill(64)"),
    ("has_attrs(o, 'a', 'b', 'c')", "attrs.has_attrs(o, 'a', 'b', 'c')", ""),
    ("is_primitive(o)", "attrs.is_primitive(o)", ""),
]


def instructions(program):
    with tempfile.NamedTemporaryFile(suffix=".out") as out:
        # Without address randomisation the cache meets the same addresses in
        # every run, and so the same probe paths.
        subprocess.run(["setarch", platform.machine(), "--addr-no-randomize",
                        "valgrind", "--tool=callgrind", f"--callgrind-out-file={out.name}",
                        sys.executable, "-c", program],
                       check=True, capture_output=True)
        summary = re.search(r"^summary: (\d+)", open(out.name).read(), re.M)
        return int(summary.group(1))


def per_call(stmt, extra):
    def program(n):
        # Inside a function the names are fast locals, as in timeit.
        return (f"{SETUP}\n{extra}\n"
                f"def run(o=o, S1=S1, S3=S3, Thing=Thing, operator=operator, attrs=attrs):\n"
                f"    for _ in range({n}):\n        {stmt}\n"
                f"run()\n")
    return (instructions(program(2 * N)) - instructions(program(N))) / N


def main():
    floor = None
    print(f"{'case':40} {'instructions':>12} {'ratio':>6}")
    for name, stmt, extra in CASES:
        count = per_call(stmt, extra)
        floor = floor or count
        print(f"{name:40} {count:12.1f} {count / floor:6.2f}")


if __name__ == "__main__":
    main()

"""A real client: Jinja2 with every isinstance call of its own answered by
conforms.

    python client.py check TESTS_DIR [PYTEST_ARG ...]
    python client.py time [--rounds 101]

`check` binds the name `isinstance` in the namespace of every jinja2 module
to a function that answers with conforms, asks isinstance the same question
right after, and records each call whose answer or exception differs; then
runs Jinja2's own test suite (TESTS_DIR, from its sdist) in this process and
prints the suite's exit status, the calls made and the disagreements.
Without the substitution (`--plain`), the same suite runs as shipped.

`time` measures what the substitution does to paths that ask an ABC: the
`mapping` test (collections.abc.Mapping), the `urlencode` filter
(collections.abc.Iterable, whose __subclasshook__ runs Python code) and a
template that uses both, each timed with jinja2's modules bound to conforms
beside the same with isinstance, in a new random order each round; a figure
is the median of the per-round ratios, isinstance's time over conforms's.
"""

import argparse
import builtins
import importlib
import pkgutil
import random
import statistics
import sys
import timeit

from varn.libs import attrs

calls = 0
disagreements = []


def outcome(call):
    try:
        return ("returned", call())
    except Exception as error:  # compared, not swallowed
        return ("raised", type(error), str(error))


def checked(obj, cls, /):
    """conforms's answer, compared with isinstance's asked right after."""
    global calls
    calls += 1
    got = outcome(lambda: attrs.conforms(obj, cls))
    expected = outcome(lambda: builtins.isinstance(obj, cls))
    if got != expected:
        disagreements.append((type(obj).__name__, repr(cls), got, expected))
    return attrs.conforms(obj, cls)  # raises as it raised


def jinja2_modules():
    import jinja2

    names = [info.name for info in pkgutil.walk_packages(jinja2.__path__, "jinja2.")]
    return [jinja2, *(importlib.import_module(name) for name in names)]


def bind(function):
    for module in jinja2_modules():
        module.isinstance = function


def unbind():
    for module in jinja2_modules():
        vars(module).pop("isinstance", None)


def check(args):
    import pytest

    if not args.plain:
        bind(checked)
    status = pytest.main([args.tests, "-q", "-p", "no:cacheprovider", *args.pytest_args])
    print(f"suite exit status {int(status)}; calls {calls}; disagreements {len(disagreements)}")
    for row in disagreements[:20]:
        print("  ", row)
    return 1 if disagreements else int(status)


SETUP = """
from jinja2 import Environment, tests, filters
env = Environment()
template = env.from_string(
    "{% for x in xs %}{{ x is mapping }}{{ x|urlencode }}{% endfor %}")
xs = [{"a": 1}, [("b", 2)], "c", 3.5, (("d", 4),)] * 4
mapping, urlencode = tests.test_mapping, filters.do_urlencode
d, pairs = {"a": 1}, [("a", 1)]
"""

PATHS = {
    "mapping test, a dict": "mapping(d)",
    "mapping test, a list": "mapping(pairs)",
    "urlencode filter, a list of pairs": "urlencode(pairs)",
    "a template of both, 20 values": "template.render(xs=xs)",
}


def time(args):
    namespace = {}
    exec(SETUP, namespace)
    timers = {name: timeit.Timer(statement, globals=namespace) for name, statement in PATHS.items()}
    loops = {}
    for name, timer in timers.items():
        loops[name] = max(1, int(0.005 / (timer.timeit(100) / 100)))
    ratios = {name: [] for name in PATHS}
    rng = random.Random()
    order = list(PATHS)
    for _ in range(args.rounds):
        rng.shuffle(order)
        for name in order:
            elapsed = {}
            for way in rng.sample(["isinstance", "conforms"], 2):
                if way == "conforms":
                    bind(attrs.conforms)
                else:
                    unbind()
                elapsed[way] = timers[name].timeit(loops[name])
            ratios[name].append(elapsed["isinstance"] / elapsed["conforms"])
    unbind()
    version = sys.version.split()[0]
    print(f"CPython {version}: isinstance's time over conforms's, median of {args.rounds} rounds")
    for name in PATHS:
        low, median, high = statistics.quantiles(ratios[name], n=4)
        print(f"  {name:40} {median:5.2f}  [{low:.2f}, {high:.2f}]")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    checking = commands.add_parser("check")
    checking.add_argument("tests")
    checking.add_argument("--plain", action="store_true", help="the suite as shipped")
    checking.add_argument("pytest_args", nargs="*")
    timing = commands.add_parser("time")
    timing.add_argument("--rounds", type=int, default=101)
    args = parser.parse_args()
    return check(args) if args.command == "check" else time(args)


if __name__ == "__main__":
    sys.exit(main())

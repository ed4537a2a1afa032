#!/usr/bin/env bash
# Installs the module with pyperf and matplotlib into build/bench-venv and runs
# the benchmark, writing bench/results.md and bench/results.png.  Arguments go
# to pyperf (the default is --fast; --rigorous takes about ten times longer).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

tools/system-deps.sh
tools/install-pythons.sh 3.13
venv=build/bench-venv
[[ -x $venv/bin/python ]] || "$(tools/find-python.sh 3.13)" -m venv "$venv"
"$venv/bin/python" -m pip install --quiet . pyperf matplotlib
[[ $# -eq 0 ]] && set -- --fast
"$venv/bin/python" bench/bench.py --quiet "$@" \
  --table bench/results.md --chart bench/results.png
cat bench/results.md

#!/usr/bin/env bash
# Benchmarks the module on CPython 3.13, 3.14 and 3.15: installs it into a venv
# per version under build/, times every case beside its baseline three times
# per version (bench/ratios.py), free-threaded 3.13 included, and on it times
# hits on one thread and on several (bench/threads.py); writes the full table with the
# targets (bench/results.md), the README's summary (bench/summary.md) and the
# charts (bench/results.png, bench/rotation.png, bench/threads.png).  Then counts instructions per call above the baselines
# with callgrind on each version (bench/instructions.py) into
# bench/instructions.txt.  Arguments go to ratios.py (e.g. --rounds 101).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

tools/host.sh setup base interpreters build valgrind
tools/pythons.sh 3.13 3.14 3.15 3.13t
out=build/bench
rm -rf "$out" && mkdir -p "$out"
pythons=()
for version in 3.13 3.14 3.15; do
  venv=build/bench-venv-$version
  [[ -x $venv/bin/python ]] || "$(tools/pythons.sh find "$version")" -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet --force-reinstall --no-deps .
  pythons+=("$root/$venv/bin/python")
done
build/bench-venv-3.13/bin/python -m pip install --quiet matplotlib
venv=build/bench-venv-3.13t
[[ -x $venv/bin/python ]] || "$(tools/pythons.sh find 3.13t)" -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --force-reinstall --no-deps .

cd bench
for run in 1 2 3; do
  for python in "${pythons[@]}" "$root/build/bench-venv-3.13t/bin/python"; do
    "$python" ratios.py --json "$root/$out/ratios-$(basename "$(dirname "$(dirname "$python")")")-$run.json" "$@"
  done
done
# Free-threaded 3.13: a hit on one thread, and hits on 1 to 8 threads.
"$root/build/bench-venv-3.13t/bin/python" threads.py --json "$root/$out/threads.json"
"${pythons[0]}" report.py "$root/$out"/ratios-*.json --table results.md --summary summary.md \
  --chart results.png --rotation-chart rotation.png \
  --threads "$root/$out/threads.json" --threads-chart threads.png
cat summary.md
"${pythons[0]}" instructions.py "${pythons[@]}" | tee instructions.txt

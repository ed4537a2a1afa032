#!/usr/bin/env bash
# Runs every test: the C++ unit tests of the shape cache (CTest), then, through
# tox, the Python suite on CPython 3.13, 3.14 and 3.15, each against the
# extension built from this tree for that interpreter.  Compiler warnings fail
# the build.  Exits non-zero when anything fails.  Arguments go to tox
# (for example: bash tools/test.sh -e py314 -- -k cache).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

tools/system-deps.sh
tools/install-pythons.sh 3.13 3.14 3.15
for version in 3.13 3.14 3.15; do
  export "ATTRS_PY${version/./}=$(tools/find-python.sh "$version")"
done

cmake -S . -B build/cpp -DATTRS_BUILD_MODULE=OFF -DATTRS_BUILD_TESTS=ON \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build/cpp
ctest --test-dir build/cpp --output-on-failure

if [[ ! -x build/tox-venv/bin/tox ]]; then
  "$ATTRS_PY313" -m venv build/tox-venv
  build/tox-venv/bin/python -m pip install --quiet tox
fi
build/tox-venv/bin/tox "$@"

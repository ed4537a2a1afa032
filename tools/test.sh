#!/usr/bin/env bash
# Runs every test: the C++ unit tests of the shape cache (CTest), then the
# Python suite against the extension built and installed by pip into a fresh
# venv.  Warnings fail the build.  Exits non-zero when anything fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

tools/system-deps.sh

cmake -S . -B build/cpp -DATTRS_BUILD_MODULE=OFF -DATTRS_BUILD_TESTS=ON \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build/cpp
ctest --test-dir build/cpp --output-on-failure

python=$(tools/find-python.sh 3.13)
venv=build/venv-3.13
rm -rf "$venv"
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --upgrade pip
"$venv/bin/python" -m pip install --quiet \
  --config-settings=cmake.define.CMAKE_COMPILE_WARNING_AS_ERROR=ON ".[test]"
"$venv/bin/python" -m pytest

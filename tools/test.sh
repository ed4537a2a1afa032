#!/usr/bin/env bash
# Runs every test: the C++ unit tests of the shape cache (CTest), plain and
# under ASan and UBSan; then, through tox, the Python suite on CPython 3.13,
# 3.14 and 3.15, each against the extension built from this tree for that
# interpreter, on the debug interpreter with each test repeated for leaks, and
# against a sanitized build.  Compiler warnings fail the build.  Exits non-zero
# when anything fails.  Arguments go to tox (bash tools/test.sh -e py314 -- -k cache).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

tools/system-deps.sh
tools/install-pythons.sh 3.13 3.14 3.15 3.13-dbg
for version in 3.13 3.14 3.15; do
  export "ATTRS_PY${version/./}=$(tools/find-python.sh "$version")"
done
ATTRS_PY313D=$(dirname "$ATTRS_PY313")/python3.13d
ATTRS_ASAN_RUNTIME=$(g++ -print-file-name=libasan.so)
export ATTRS_PY313D ATTRS_ASAN_RUNTIME
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

for sanitize in OFF ON; do
  cmake -S . -B "build/cpp-sanitize-$sanitize" -DATTRS_BUILD_MODULE=OFF \
    -DATTRS_BUILD_TESTS=ON -DATTRS_SANITIZE=$sanitize -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
  cmake --build "build/cpp-sanitize-$sanitize"
  ctest --test-dir "build/cpp-sanitize-$sanitize" --output-on-failure
done

if [[ ! -x build/tox-venv/bin/tox ]]; then
  "$ATTRS_PY313" -m venv build/tox-venv
  build/tox-venv/bin/python -m pip install --quiet tox
fi
build/tox-venv/bin/tox "$@"

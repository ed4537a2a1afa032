#!/usr/bin/env bash
# Runs every test: the C++ unit tests of the shape cache (CTest), plain, under
# ASan and UBSan, built by clang, and built for free-threaded CPython under
# ThreadSanitizer; the cache core under libFuzzer in both layouts; an
# embedding program that initializes each interpreter several times (CTest,
# tools/embed-test.sh); then, through tox (tox.ini), the Python suite on CPython 3.13, 3.14,
# 3.15 and free-threaded 3.13, under ThreadSanitizer with a stress run, on the
# debug interpreter with each test repeated for leaks, and against a sanitized
# build, then the type information, the suite beside the other attrs library,
# and the release artifacts.  Compiler warnings fail the build.  Exits non-zero when
# anything fails.  Arguments go to tox (bash tools/test.sh -e py314 -- -k cache).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

tools/system-deps.sh clang patchelf
tools/install-pythons.sh 3.13 3.14 3.15 3.13-dbg 3.13t 3.13t-tsan
for version in 3.13 3.14 3.15; do
  export "ATTRS_PY${version/./}=$(tools/find-python.sh "$version")"
done
ATTRS_PY313D=$(tools/find-python.sh 3.13d)
ATTRS_PY313T=$(tools/find-python.sh 3.13t)
ATTRS_PY313T_TSAN=$(tools/find-python.sh 3.13t-tsan)
ATTRS_TSAN_SUPPRESSIONS=$("$ATTRS_PY313T_TSAN" -c 'import sys; print(sys.prefix)')/lib/tsan-suppressions.txt
export ATTRS_PY313T ATTRS_PY313T_TSAN ATTRS_TSAN_SUPPRESSIONS
ATTRS_ASAN_RUNTIME=$(g++ -print-file-name=libasan.so)
export ATTRS_PY313D ATTRS_ASAN_RUNTIME
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# The unit tests and the module, built by gcc, by gcc with the sanitizers, and
# by clang: warnings from either compiler fail the build.  Then the unit tests
# and the module for the free-threaded interpreter, under ThreadSanitizer.
for config in g++:OFF:OFF g++:ON:OFF clang++:OFF:OFF clang++:OFF:ON; do
  IFS=: read -r compiler sanitize tsan <<<"$config"
  python=$ATTRS_PY313
  [[ $tsan == ON ]] && python=$ATTRS_PY313T_TSAN
  dir=build/cpp-$compiler-sanitize-$sanitize-tsan-$tsan
  cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER="$compiler" -DATTRS_BUILD_TESTS=ON \
    -DATTRS_SANITIZE="$sanitize" -DATTRS_TSAN="$tsan" -DPython_EXECUTABLE="$python" \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
  cmake --build "$dir"
  ctest --test-dir "$dir" --output-on-failure
done

# The cache core under libFuzzer, in both of its layouts, from the seeds.
cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DATTRS_BUILD_MODULE=OFF \
  -DATTRS_BUILD_FUZZER=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build/fuzz
ctest --test-dir build/fuzz --output-on-failure -j2

# Several interpreter lifetimes in one embedding program, on every
# interpreter with a global lock and on the free-threaded one.
tools/embed-test.sh "$ATTRS_PY313" "$ATTRS_PY314" "$ATTRS_PY315" "$ATTRS_PY313D" "$ATTRS_PY313T"

if [[ ! -x build/tox-venv/bin/tox ]]; then
  "$ATTRS_PY313" -m venv build/tox-venv
  build/tox-venv/bin/python -m pip install --quiet tox
fi
build/tox-venv/bin/tox "$@"

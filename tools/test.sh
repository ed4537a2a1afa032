#!/usr/bin/env bash
# Runs every test: the C++ unit tests of the shape cache (CTest), plain, under
# ASan and UBSan, and built by clang; an embedding program that initializes
# the interpreter twice (CTest); then, through tox (tox.ini), the Python
# suite on CPython 3.13, 3.14 and 3.15, on the debug interpreter with each test
# repeated for leaks, and against a sanitized build, then the type stubs and the
# release artifacts.  Compiler warnings fail the build.  Exits non-zero when
# anything fails.  Arguments go to tox (bash tools/test.sh -e py314 -- -k cache).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

tools/system-deps.sh clang
tools/install-pythons.sh 3.13 3.14 3.15 3.13-dbg
for version in 3.13 3.14 3.15; do
  export "ATTRS_PY${version/./}=$(tools/find-python.sh "$version")"
done
ATTRS_PY313D=$(tools/find-python.sh 3.13d)
ATTRS_ASAN_RUNTIME=$(g++ -print-file-name=libasan.so)
export ATTRS_PY313D ATTRS_ASAN_RUNTIME
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# The unit tests and the module, built by gcc, by gcc with the sanitizers, and
# by clang: warnings from either compiler fail the build.
for config in g++:OFF g++:ON clang++:OFF; do
  compiler=${config%:*} sanitize=${config#*:}
  dir=build/cpp-$compiler-sanitize-$sanitize
  cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER="$compiler" -DATTRS_BUILD_TESTS=ON \
    -DATTRS_SANITIZE="$sanitize" -DPython_EXECUTABLE="$ATTRS_PY313" \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
  cmake --build "$dir"
  ctest --test-dir "$dir" --output-on-failure
done

# The embedding test runs two interpreter lifetimes in one process, so it
# needs a 3.13 built with a shared library for this system's C library, such
# as pyenv's builds; the unpacked Debian unstable ones need unstable's.
embed_python=
for python in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13.*/bin/python3.13; do
  if [[ -x $python ]] && "$python" -c 'import sys, sysconfig
sys.exit(not sysconfig.get_config_var("Py_ENABLE_SHARED"))'; then
    embed_python=$python
  fi
done
if [[ -z $embed_python ]]; then
  echo "test.sh: no CPython 3.13 with a shared library for the embedding test" >&2
  exit 1
fi
cmake -S . -B build/embed -DPython_EXECUTABLE="$embed_python" \
  -DATTRS_BUILD_EMBED_TEST=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build/embed
ctest --test-dir build/embed --output-on-failure

if [[ ! -x build/tox-venv/bin/tox ]]; then
  "$ATTRS_PY313" -m venv build/tox-venv
  build/tox-venv/bin/python -m pip install --quiet tox
fi
build/tox-venv/bin/tox "$@"

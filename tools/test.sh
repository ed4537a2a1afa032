#!/usr/bin/env bash
# Runs every test.  Provisions what the checks need (system packages, and the
# interpreters: tools/install-pythons.sh), then runs every environment of
# tox.ini in parallel, each with its own log, and ends with a summary: the
# suite on CPython 3.13, 3.14, 3.15 and free-threaded 3.13, under
# ThreadSanitizer, on the debug interpreter for leaks and against an ASan and
# UBSan build; the C++ unit tests of the cache core (gcc, gcc with ASan and
# UBSan, clang, the free-threaded layout under ThreadSanitizer); the module
# compiled against libc++ 14, in both layouts; the fuzzer;
# the embedding program; the suite on arm64 CPython 3.13, 3.14, 3.15 and
# 3.13t and the C++ tests built for arm64, under QEMU (each provisions itself,
# and skips saying why where arm64 cannot be emulated); the type information;
# the suite beside the other attrs library; the release artifacts; the
# linters.  Exits non-zero when any fails.  Arguments go to tox instead of
# running everything:
#     bash tools/test.sh -e py314 -- -k cache
set -euo pipefail
cd "$(dirname "$0")/.."

tools/system-deps.sh clang patchelf
tools/install-pythons.sh 3.13 3.14 3.15 3.13-dbg 3.13t 3.13t-tsan
# The environments find the interpreters by name; name the very ones found.
for version in 3.13 3.14 3.15 3.13d 3.13t 3.13t-tsan; do
  name=${version//./}
  name=${name//-/_}
  export "ATTRS_PY${name^^}=$(tools/find-python.sh "$version")"
done

if [[ ! -x build/tox-venv/bin/tox ]]; then
  "$ATTRS_PY313" -m venv build/tox-venv
  build/tox-venv/bin/python -m pip install --quiet tox
fi
if [[ $# -gt 0 ]]; then
  exec build/tox-venv/bin/tox "$@"
fi
exec build/tox-venv/bin/tox run-parallel --parallel auto --parallel-no-spinner

#!/usr/bin/env bash
# Runs the suite on an arm64 CPython under QEMU, or the C++ unit tests of both
# cache layouts built for arm64: the tox environments arm64-py313,
# arm64-py314, arm64-py315, arm64-py313t and arm64-cpp call it with their
# name.  Where this machine cannot run arm64 programs it says why, records
# the reason in build/skipped/ for tools/test.sh's summary, and exits 0: the
# run is skipped, not failed.  It changes nothing on the host (tools/host.sh
# setup arm64 does that, announced by tools/test.sh); the emulated
# interpreters come into the store through tools/pythons.sh, which holds the
# store's lock, since these environments run side by side.
#
# The wheel is built by the emulated interpreter, which tells CMake its
# headers and extension suffix, with Debian's cross compiler; packages are
# installed by uv on the host (pip under emulation takes minutes).
set -euo pipefail
env_name=${1:?usage: arm64-test.sh arm64-py313|arm64-py314|arm64-py315|arm64-py313t|arm64-cpp [PYTEST_ARG...]}
shift
target=${env_name#arm64-}
target=${target/py3/3.}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if ! why=$(tools/host.sh arm64-ready); then
  mkdir -p build/skipped
  echo "$why" >"build/skipped/$env_name"
  echo "$env_name: skipped, $why"
  exit 0
fi
# QEMU's default CPU emulates the pointer authentication that Debian's arm64
# builds use five to seven times slower than this one does.
export QEMU_CPU=max,pauth-impdef=on
export CXX=aarch64-linux-gnu-g++

is_arm64_elf() {  # true when file $1 is a 64-bit little-endian ELF for AArch64 (183)
  [[ $(od -An -tx1 -j0 -N5 "$1" | tr -d ' \n') == 7f454c4602 &&
     $(od -An -tu2 -j18 -N2 "$1" | tr -d ' ') == 183 ]]
}

if [[ $target == cpp ]]; then
  for layout in OFF ON; do
    dir=build/arm64/cpp-free-threaded-$layout
    tools/ctest.sh "$dir" -DCMAKE_CXX_COMPILER="$CXX" -DATTRS_BUILD_MODULE=OFF \
      -DATTRS_BUILD_TESTS=ON -DATTRS_FREE_THREADED="$layout"
    if ! is_arm64_elf "$dir/shape_cache_test"; then
      echo "arm64-test.sh: $dir/shape_cache_test is no arm64 program" >&2
      exit 1
    fi
  done
  exit 0
fi

tools/pythons.sh "$target-arm64"
python=$(tools/pythons.sh find "$target-arm64")
work=build/arm64/py${target//./}
rm -rf "$work"
"$python" -m venv --without-pip "$work/venv"
venv_python=$work/venv/bin/python

uv build --quiet --wheel --python "$venv_python" --out-dir "$work/dist" \
  -C build-dir="$work/build" -C cmake.define.CMAKE_COMPILE_WARNING_AS_ERROR=ON .
wheel=$(echo "$work"/dist/*.whl)
uv pip install --quiet --python "$venv_python" --only-binary :all: "${wheel}[test]"

# Where it runs, and what it runs: the interpreter reports an arm64 machine,
# the extension is an arm64 ELF named with the interpreter's own suffix and,
# on 3.13t, built for the free-threaded layout: the module only declares that
# it needs no GIL when compiled against free-threaded headers, against which
# the cache core refuses any other layout.
"$venv_python" - "$wheel" <<'PY'
import platform, sys, sysconfig
from varn.libs import attrs

assert platform.machine() == "aarch64", platform.machine()
suffix = sysconfig.get_config_var("EXT_SUFFIX")
assert attrs.__file__.endswith(suffix) and "-aarch64-linux-gnu" in suffix, (attrs.__file__, suffix)
with open(attrs.__file__, "rb") as library:
    head = library.read(20)
assert head[:5] == b"\x7fELF\x02" and int.from_bytes(head[18:20], "little") == 183, head
if sysconfig.get_config_var("Py_GIL_DISABLED"):
    assert not sys._is_gil_enabled(), "the module made the interpreter take its lock"
    layout = "free-threaded"
else:
    layout = "standard"
print(f"arm64: {sys.argv[1].rsplit('/', 1)[-1]} on {platform.machine()}, {layout} layout")
PY
[[ $target == *t ]] && export PYTHON_GIL=0
"$venv_python" -m pytest -p no:cacheprovider "$@"

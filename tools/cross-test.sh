#!/usr/bin/env bash
# Runs the suite on a CPython that is not this machine's own kind, from a
# wheel built for it, or the C++ unit tests of both cache layouts built for
# it; the tox environments call it with their name:
#   arm64-py313 arm64-py314 arm64-py315 arm64-py313t arm64-cpp
#       arm64 under QEMU: Debian unstable's interpreters, and 3.13t
#       cross-built; the wheel and the C++ tests built by Debian's cross
#       compiler.
#   musl-py313 musl-py313t
#       3.13 and 3.13t built against musl; the wheel built by zig's clang
#       for x86_64-linux-musl (ziglang, from PyPI, brings musl's headers and
#       libc++'s), as a musllinux wheel is.
#   musl-arm64-py313 musl-arm64-py313t
#       the same for aarch64-linux-musl, under QEMU; the interpreters
#       cross-compiled by zig.
# Where this machine cannot run arm64 programs it says why, records the
# reason in build/skipped/ for tools/test.sh's summary, and exits 0: the run
# is skipped, not failed.  It changes nothing on the host (tools/test.sh has
# tools/host.sh do that, saying so first); the interpreters come into the
# store through tools/pythons.sh, which holds each version's lock while it
# makes it, since these environments run side by side.
#
# The wheel is built by the target's own interpreter, which tells CMake its
# headers and extension suffix; packages are installed by uv on the host
# (pip under emulation takes minutes, and musl's build has no ssl).
set -euo pipefail
env_name=${1:?usage: cross-test.sh arm64-py313|...|arm64-cpp|musl-py313|...|musl-arm64-py313t [PYTEST_ARG...]}
shift
kind=${env_name%-*}  # arm64, musl or musl-arm64
target=${env_name##*-}
target=${target/py3/3.}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [[ $kind == *arm64 ]]; then
  if ! why=$(tools/host.sh arm64-ready); then
    mkdir -p build/skipped
    echo "$why" >"build/skipped/$env_name"
    echo "$env_name: skipped, $why"
    exit 0
  fi
  # QEMU's default CPU emulates the pointer authentication that Debian's
  # arm64 builds use five to seven times slower than this one does.
  export QEMU_CPU=max,pauth-impdef=on
  export CXX=aarch64-linux-gnu-g++ machine=aarch64 elf_machine=183 triplet=aarch64-linux-gnu
fi
if [[ $kind == musl* ]]; then
  export machine=x86_64 elf_machine=62
  [[ $kind == *arm64 ]] && export machine=aarch64 elf_machine=183
  export triplet=$machine-linux-musl
  # One compiler command each: the musl environments run side by side.
  compiler=$root/build/$kind/zig-c++-$target
  mkdir -p "build/$kind"
  printf '#!/bin/sh\nexec "%s" -m ziglang c++ -target %s "$@"\n' "$(command -v python)" "$triplet" \
    >"$compiler"
  chmod +x "$compiler"
  # And a zig cache each: zig processes of two installations, building the
  # same cache entries at once, were seen to wait for each other forever.
  export ZIG_GLOBAL_CACHE_DIR=$root/build/$kind/zig-cache-$target
  export CXX=$compiler
fi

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
      echo "cross-test.sh: $dir/shape_cache_test is no arm64 program" >&2
      exit 1
    fi
  done
  exit 0
fi

tools/pythons.sh "$target-$kind"
python=$(tools/pythons.sh find "$target-$kind")
work=build/$kind/py${target//./}
rm -rf "$work"
"$python" -m venv --without-pip "$work/venv"
venv_python=$work/venv/bin/python

uv build --quiet --wheel --python "$venv_python" --out-dir "$work/dist" \
  -C build-dir="$work/build" -C cmake.define.CMAKE_COMPILE_WARNING_AS_ERROR=ON .
wheel=$(echo "$work"/dist/*.whl)
uv pip install --quiet --python "$venv_python" --only-binary :all: "${wheel}[test]"

# Where it runs, and what it runs: the interpreter reports the target's
# machine, the extension is an ELF for it named with the interpreter's own
# suffix, and on 3.13t built for the free-threaded layout: the module only
# declares that it needs no GIL when compiled against free-threaded headers,
# against which the cache core refuses any other layout.
"$venv_python" - "$wheel" "$machine" "$elf_machine" "$triplet" <<'PY'
import platform, sys, sysconfig
from varn.libs import attrs

wheel, machine, elf_machine, triplet = sys.argv[1:]
assert platform.machine() == machine, platform.machine()
suffix = sysconfig.get_config_var("EXT_SUFFIX")
assert attrs.__file__.endswith(suffix) and f"-{triplet}" in suffix, (attrs.__file__, suffix)
with open(attrs.__file__, "rb") as library:
    head = library.read(20)
assert head[:5] == b"\x7fELF\x02" and int.from_bytes(head[18:20], "little") == int(elf_machine), head
if sysconfig.get_config_var("Py_GIL_DISABLED"):
    assert not sys._is_gil_enabled(), "the module made the interpreter take its lock"
    layout = "free-threaded"
else:
    layout = "standard"
print(f"{triplet}: {wheel.rsplit('/', 1)[-1]} on {platform.machine()}, {layout} layout")
PY
# One export, and no C++ runtime to load: only the C library.
library=$("$venv_python" -c 'from varn.libs import attrs; print(attrs.__file__)')
exports=$(nm -D --defined-only "$library" | awk '{print $3}')
[[ $exports == PyInit_attrs ]] || { echo "cross-test.sh: $library exports $exports" >&2; exit 1; }
if readelf -d "$library" | grep -E 'NEEDED.*lib(std)?c\+\+'; then
  echo "cross-test.sh: $library needs a C++ runtime" >&2
  exit 1
fi
[[ $target == *t ]] && export PYTHON_GIL=0
"$venv_python" -m pytest -p no:cacheprovider "$@"

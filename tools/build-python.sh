#!/usr/bin/env bash
# Builds a free-threaded CPython 3.13 from Debian 13's python3.13 source
# package, the one CPython source that this machine's archive serves, and
# links it as a command: "3.13t" gives python3.13t; "3.13t-tsan" gives
# python3.13t-tsan, the same build made by clang with ThreadSanitizer;
# "3.13t-arm64" gives python3.13t-arm64, cross-built for arm64 by the plain
# python3.13t (built first) and Debian's cross compiler, against this
# release's arm64 libraries, and run under QEMU (tools/arm64-host.sh sets up
# all three).
#
# The source comes through a private apt configuration (nothing is installed
# into the system but the build dependencies) and is built without Debian's
# patches, under $ATTRS_PYTHONS.  Cached: a second run finds a working
# interpreter and returns at once.
set -euo pipefail
variant=${1:?usage: build-python.sh 3.13t|3.13t-tsan|3.13t-arm64}
here=$(cd "$(dirname "$0")" && pwd)
store=${ATTRS_PYTHONS:-${XDG_CACHE_HOME:-$HOME/.cache}/varn-attrs/pythons}
prefix=$store/$variant
python=$prefix/bin/python3.13t
if [[ -w /usr/local/bin ]]; then bindir=/usr/local/bin; else bindir=$HOME/.local/bin; fi

link_command() {
  mkdir -p "$bindir"
  printf '#!/bin/sh\nexec "%s" "$@"\n' "$python" >"$bindir/python$variant"
  chmod +x "$bindir/python$variant"
}

# Free-threaded, with the modules that pip and the tests need.
works() {
  [[ -x $python ]] && "$python" -c '
import sys, sysconfig, ssl, sqlite3, ctypes, zlib, venv
assert sysconfig.get_config_var("Py_GIL_DISABLED") and not sys._is_gil_enabled()' 2>/dev/null
}

# The ThreadSanitizer build keeps CPython's own suppressions beside it, for
# the races that CPython knows of in itself.
suppressions=$prefix/lib/tsan-suppressions.txt
source_dir=$store/src/cpython
keep_suppressions() {
  if [[ $variant == *-tsan && ! -e $suppressions ]]; then
    cp "$source_dir/Tools/tsan/suppressions_free_threading.txt" "$suppressions"
  fi
}

if works && keep_suppressions 2>/dev/null; then
  link_command
  exit 0
fi

build_deps=(build-essential pkg-config libssl-dev libffi-dev zlib1g-dev libsqlite3-dev
            libbz2-dev liblzma-dev uuid-dev libreadline-dev)
[[ $variant == *-tsan ]] && build_deps+=(clang libclang-rt-14-dev)
"$here/system-deps.sh" "${build_deps[@]}"
if [[ $variant == *-arm64 ]]; then
  "$here/arm64-host.sh"
  "$here/build-python.sh" 3.13t  # the build's own interpreter
fi

# The source, fetched and unpacked once for both variants.
if [[ ! -x $source_dir/configure ]]; then
  apt_dir=$store/apt-src
  rm -rf "$store/src" && mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$store/src"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $("$here/debian-archive.sh") trixie main" \
    >"$apt_dir/sources.list"
  : >"$apt_dir/status"
  apt_options=(
    -o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o "Dir::Etc::sourceparts=-"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
    -o "Dir::State::status=$apt_dir/status" -o "APT::Sandbox::User=$(id -un)"
  )
  apt-get "${apt_options[@]}" -q update >/dev/null
  (cd "$store/src" && apt-get "${apt_options[@]}" -q source --download-only python3.13 >/dev/null)
  dpkg-source --skip-patches -x "$store"/src/python3.13_*.dsc "$source_dir" >/dev/null
fi

build=$store/build-$variant
rm -rf "$build" "$prefix" && mkdir -p "$build"
configure=(--disable-gil --prefix="$prefix" --with-ensurepip=no)
if [[ $variant == *-tsan ]]; then
  configure+=(--with-thread-sanitizer CC=clang CXX=clang++)
fi
if [[ $variant == *-arm64 ]]; then
  # What configure cannot find out by running a program of the other
  # architecture, it is told; pkg-config reads arm64's own files.
  configure+=(--build="$(uname -m)-linux-gnu" --host=aarch64-linux-gnu
              --with-build-python="$store/3.13t/bin/python3.13t"
              CC=aarch64-linux-gnu-gcc CXX=aarch64-linux-gnu-g++
              PKG_CONFIG_LIBDIR=/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig
              ac_cv_file__dev_ptmx=yes ac_cv_file__dev_ptc=no ac_cv_buggy_getaddrinfo=no)
fi
echo "build-python.sh: building python$variant (logs in $build)" >&2
(
  cd "$build"
  "$source_dir/configure" "${configure[@]}" >configure.log 2>&1
  make -j"$(nproc)" >make.log 2>&1
  make install >install.log 2>&1
) || { echo "build-python.sh: the build failed; see $build/*.log" >&2; exit 1; }

if ! works; then
  echo "build-python.sh: python$variant from $prefix does not work" >&2
  exit 1
fi
keep_suppressions
link_command

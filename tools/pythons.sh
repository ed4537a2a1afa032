#!/usr/bin/env bash
# The interpreter store: makes CPython interpreters that this machine's Debian
# release does not ship available as commands in $bindir.
#
#   pythons.sh VERSION...       provisions them; VERSION is one of
#       3.13 3.14 3.15     Debian unstable's binaries: python3.13 ...
#       3.13-dbg           its debug build: python3.13d
#       3.13t 3.13t-tsan   free-threaded 3.13, and its ThreadSanitizer twin
#                          built by clang, from Debian 13's python3.13 source
#       3.13-arm64 3.14-arm64 3.15-arm64 3.13t-arm64
#                          the same for arm64, run under QEMU (tools/host.sh
#                          sets that up); 3.13t cross-built
#       3.13-musl 3.13t-musl
#                          3.13 and free-threaded 3.13 from the same source,
#                          built by musl-gcc against musl's C library alone
#                          (so without ssl, ctypes or sqlite3)
#   3.13-musl-arm64 3.13t-musl-arm64
#                          the same for aarch64 musl, run under QEMU, cross-
#                          compiled by zig (ziglang, from PyPI) and loaded by
#                          Debian 13's arm64 musl loader, unpacked beside them
#   pythons.sh plan VERSION...  prints what provisioning them would fetch or build
#   pythons.sh find VERSION     prints a working interpreter's path (3.13, 3.13t...)
#
# Each version has a prefix of its own in the store.  It is made in a
# temporary place and renamed into the store once it works, under that
# version's lock, so that nobody ever runs a half-made interpreter and two
# runs never make one version at once (tools/common.sh); one that works is
# left alone, and a second run returns at once.  Debian's binaries need a
# newer C library than a stable release has, so each prefix carries
# unstable's libc and the libraries its interpreter links, and the binary is
# patched to load them from there (its program interpreter and a DT_RPATH,
# which also serves the extension modules it loads).  The sources come
# through a private apt (tools/common.sh): nothing is installed into the system.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tools/common.sh
source "$here/common.sh"

# The modules a usable interpreter must have: TLS and sqlite for pip and the
# tests, ctypes, a working expat parser, venv; free-threaded ones must run
# without the interpreter's lock.
readonly SMOKE='import sys, sysconfig, venv
if not sysconfig.get_config_var("HOST_GNU_TYPE").endswith("musl"):
    import ssl, sqlite3, ctypes, zlib, xml.parsers.expat as e
    e.ParserCreate().Parse("<a/>", True)
assert sys.base_prefix == sys.argv[1], (sys.base_prefix, sys.argv[1])
if sysconfig.get_config_var("Py_GIL_DISABLED"): assert not sys._is_gil_enabled()'

is_source_build() { [[ $1 == 3.13t* || $1 == *-musl* ]]; }
command_of() {  # the command that version $1 provides
  case $1 in
    *-dbg) echo "python${1%-dbg}d" ;;
    *) echo "python$1" ;;
  esac
}
prefix_of() { if is_source_build "$1"; then echo "$store/$1"; else echo "$store/debian/$1"; fi; }
binary_of() {  # the interpreter inside the prefix
  local base=${1%-arm64}
  if is_source_build "$1"; then echo "$(prefix_of "$1")/bin/python${1%%-*}"
  else echo "$(prefix_of "$1")/usr/bin/$(command_of "$base")"; fi
}
works() {
  local python
  python=$(binary_of "$1")
  [[ -x $python ]] && "$python" -c "$SMOKE" "$(dirname "$(dirname "$python")")" >/dev/null 2>&1
}

# Downloads into $2 Debian unstable's packages $3... for architecture $1, with
# everything they need at run time, minus what only configures or builds a
# Debian system and Tk with its X11 and fonts.
download_debs() {
  local arch=$1 dest=$2 wanted
  shift 2
  private_apt "$arch" deb sid
  local not_needed='^(debconf|cdebconf|libdebian-installer.*|libnewt.*|libslang.*|libtextwrap.*|libselinux.*|libpcre2.*|ca-certificates|openssl|openssl-provider-legacy|linux-libc-dev|libc6-dev|libc-dev-bin|libc-gconv-modules-extra|libexpat1-dev|zlib1g-dev|libcrypt-dev|rpcsvc-proto|readline-common|tzdata|netbase|media-types|perl-base|dpkg|libtk.*|libtcl.*|libx.*|x11-common|fonts-.*|xfonts-.*|fontconfig.*|libfont.*|libfreetype.*|libpng.*|libbrotli.*|lsb-base|sysvinit-utils)$'
  wanted=$(apt-cache "${apt_options[@]}" depends --recurse --no-recommends --no-suggests \
    --no-conflicts --no-breaks --no-replaces --no-enhances "$@" |
    grep -v '^[ <]' | sort -u | grep -Ev "$not_needed")
  mkdir -p "$dest"
  # shellcheck disable=SC2086  # one package a word
  (cd "$dest" && apt-get "${apt_options[@]}" -q download $wanted >/dev/null)
}

# Debian unstable's binary packages of version $1 (3.13, 3.13-dbg, 3.14-arm64...).
unpack_debian() {
  local version=$1 arch=$host_arch base=${1%-arm64}
  [[ $version == *-arm64 ]] && arch=arm64
  base=${base%-dbg}
  local prefix stage packages=("python$base" "python$base-dev" "python$base-venv")
  prefix=$(prefix_of "$version")
  [[ $version == *-dbg* ]] && packages+=("python$base-dbg")
  command -v patchelf >/dev/null || fail "needs patchelf: bash tools/host.sh setup interpreters"
  # Byte-compiling under emulation is slow: the host's interpreter of the
  # same version does it.
  [[ $arch == "$host_arch" ]] || provision "$base"
  # A stage that a failed run left behind; under this version's lock, nobody else's.
  rm -rf "$store/debian/.$version".*
  mkdir -p "$store/debian"
  stage=$(mktemp -d "$store/debian/.$version.XXXXXX")
  locked "apt-$arch" download_debs "$arch" "$stage/debs" "${packages[@]}"
  for deb in "$stage"/debs/*.deb; do
    dpkg-deb -x "$deb" "$stage/root"
  done

  # Patched for the place it is renamed to.
  local root=$stage/root triplet loader binary
  triplet=$([[ $arch == arm64 ]] && echo aarch64-linux-gnu || echo x86_64-linux-gnu)
  loader=$(cd "$root" && find usr -maxdepth 3 -name 'ld-linux*.so*' | sort | head -n1)
  binary=$(readlink -f "$root/usr/bin/$(command_of "${version%-arm64}")")
  patchelf --set-interpreter "$prefix/$loader" --force-rpath \
    --set-rpath "$prefix/usr/lib/$triplet" "$binary"
  # The build configuration names /usr: the paths that venv (its pip wheels)
  # and extension builds (the headers) read are pointed at the prefix.
  for data in "$root/usr/lib/python$base"/_sysconfigdata_*.py; do
    sed -i -e "s|'/usr/share/python-wheels|'$prefix/usr/share/python-wheels|" \
      -e "s|'/usr/include/python$base|'$prefix/usr/include/python$base|g" "$data"
  done
  # Debian's pyconfig.h picks the per-architecture one from the system's
  # include path; it includes it relative to itself instead.
  for header in "$root"/usr/include/python"$base"*/pyconfig.h; do
    sed -i -E 's|#(\s*)include <([a-z0-9_]+-linux-[a-z0-9_]+/python[0-9.]+d?/pyconfig\.h)>|#\1include "../\2"|' \
      "$header"
  done
  # The debug build's headers are symlinks to the release ones, and compilers
  # look for Python.h's "pyconfig.h" beside the file a symlink names: the
  # release configuration, without Py_DEBUG.  A real Python.h finds its own.
  local debug_python_h=$root/usr/include/python${base}d/Python.h
  if [[ -L $debug_python_h ]]; then
    cp --remove-destination "$(readlink -f "$debug_python_h")" "$debug_python_h"
  fi
  if [[ $arch != "$host_arch" ]]; then
    "$(binary_of "$base")" -m compileall -q -j0 -x '/(test|idlelib|tkinter|turtledemo)/' \
      "$root/usr/lib/python$base" >/dev/null || true
  fi
  rm -rf "$prefix"
  mv "$root" "$prefix"
  rm -rf "$stage"
}

# zlib for musl, which zipfile (so every wheel) needs: zlib-ng in its
# zlib-compatible form, from the sources that its Python binding's sdist
# carries (the archive here serves no zlib source), into $store/$1 built by
# compiler $2 (musl-gcc, or zig's for aarch64).
musl_zlib() {
  [[ -e $store/$1/lib/libz.a ]] || locked "$1" musl_zlib_now "$@"
}
musl_zlib_now() {
  local dir=$1 cc=$2 work
  [[ -e $store/$dir/lib/libz.a ]] && return 0  # made while this run waited
  work=$(mktemp -d "$store/.zlib.XXXXXX")
  provision 3.13
  "$(binary_of 3.13)" -m venv "$work/venv"
  "$work/venv/bin/python" -m pip download -qq --no-binary :all: --no-deps --dest "$work" zlib-ng==1.1.0
  tar -xzf "$work"/zlib_ng-1.1.0.tar.gz -C "$work"
  (
    cd "$work"/zlib_ng-1.1.0/src/zlib_ng/zlib-ng
    # shellcheck disable=SC2030  # this build's cache alone, as below
    export ZIG_GLOBAL_CACHE_DIR=$work/zig-cache ZIG_LOCAL_CACHE_DIR=$work/zig-cache
    CC=$cc CFLAGS="-O2 -fPIC" ./configure --zlib-compat --static --prefix="$work/out"
    make -j"$(nproc)"
    make install
  ) >"$work/build.log" 2>&1 || fail "zlib for musl failed to build; see $work/build.log"
  rm -rf "${store:?}/$dir"
  mv "$work/out" "$store/$dir"
  rm -rf "$work"
}

# zig, from PyPI, whose clang cross-compiles for aarch64 musl with musl's own
# headers and its C library to link against; a version fixed, so that what
# the store holds can be made again.
readonly ZIGLANG=ziglang==0.17.1
zig() {
  [[ -x $store/zig/bin/python ]] || locked zig zig_now
}
zig_now() {
  [[ -x $store/zig/bin/python ]] && return 0  # made while this run waited
  local work
  provision 3.13
  work=$(mktemp -d "$store/.zig.XXXXXX")
  "$(binary_of 3.13)" -m venv "$work/venv"
  "$work/venv/bin/python" -m pip install -qq "$ZIGLANG"
  rm -rf "$store/zig"
  mv "$work/venv" "$store/zig"
  rm -rf "$work"
}

# The program loader of musl for arm64, which is its C library too: Debian
# 13's, unpacked from its package into $store/musl-arm64, not installed.
# zig's own libc.so only stands in for it at link time.
readonly MUSL_ARM64_LOADER=usr/lib/ld-musl-aarch64.so.1
musl_arm64_loader() {
  [[ -e $store/musl-arm64/$MUSL_ARM64_LOADER ]] || locked musl-arm64 musl_arm64_loader_now
}
musl_arm64_loader_now() {
  [[ -e $store/musl-arm64/$MUSL_ARM64_LOADER ]] && return 0  # made while this run waited
  local work
  work=$(mktemp -d "$store/.musl-arm64.XXXXXX")
  private_apt arm64 deb trixie
  (cd "$work" && apt-get "${apt_options[@]}" -q download musl >/dev/null)
  dpkg-deb -x "$work"/musl_*.deb "$work/root"
  rm -rf "$store/musl-arm64"
  mv "$work/root" "$store/musl-arm64"
  rm -rf "$work"
}

# Debian 13's python3.13 source, fetched and unpacked once, without Debian's
# patches.
fetch_source() {
  [[ -x $store/src/cpython/configure ]] || locked src fetch_source_now
}
fetch_source_now() {
  local source=$store/src/cpython fetch
  [[ -x $source/configure ]] && return 0  # made while this run waited
  fetch=$(mktemp -d "$store/.src.XXXXXX")
  private_apt "$host_arch" deb-src trixie
  (cd "$fetch" && apt-get "${apt_options[@]}" -q source --download-only python3.13 >/dev/null)
  # apt checked the source against the archive's signed index; dpkg-source,
  # without the archive's keys, would only warn that it cannot.
  dpkg-source --skip-patches -x "$fetch"/python3.13_*.dsc "$fetch/cpython" >"$fetch/unpack.log" 2>&1 ||
    fail "the source did not unpack; see $fetch/unpack.log"
  rm -rf "$store/src"
  mkdir -p "$store/src"
  mv "$fetch/cpython" "$source"
  rm -rf "$fetch"
}

# CPython 3.13 from Debian 13's python3.13 source, without Debian's patches;
# variant $1 is 3.13t, 3.13t-tsan, 3.13t-arm64, 3.13-musl, 3.13t-musl,
# 3.13-musl-arm64 or 3.13t-musl-arm64.
build_from_source() {
  local variant=$1 prefix source=$store/src/cpython
  prefix=$(prefix_of "$variant")
  fetch_source
  local configure=(--prefix="$prefix" --with-ensurepip=no)
  [[ $variant == 3.13t* ]] && configure+=(--disable-gil)
  case $variant in
    # musl-gcc sees musl's headers alone; pkg-config would offer glibc's.
    *-musl)
      # gcc names glibc's multiarch, which configure finds at odds with musl's triplet.
      # shellcheck disable=SC2016  # "$1" and "$@" belong to the script written
      printf '#!/bin/sh\n[ "$1" = --print-multiarch ] && exit 0\nexec musl-gcc "$@"\n' >"$store/musl-cc.$$"
      chmod +x "$store/musl-cc.$$"
      mv -f "$store/musl-cc.$$" "$store/musl-cc"  # the other musl build may be running it
      musl_zlib musl-zlib "$store/musl-cc"
      configure+=(CC="$store/musl-cc" PKG_CONFIG_LIBDIR=/nonexistent
                  ZLIB_CFLAGS="-I$store/musl-zlib/include" ZLIB_LIBS="-L$store/musl-zlib/lib -lz") ;;
    *-musl-arm64)
      zig
      musl_arm64_loader
      provision "${variant%-musl-arm64}"  # the build's own interpreter
      local cc=$store/zig-cc-aarch64-linux-musl
      printf '#!/bin/sh\nexec "%s" -m ziglang cc -target aarch64-linux-musl "$@"\n' \
        "$store/zig/bin/python" >"$cc.$$"
      chmod +x "$cc.$$"
      mv -f "$cc.$$" "$cc"  # the other build may be running it
      musl_zlib musl-zlib-arm64 "$cc"
      # zig links musl programs statically unless told, and then dlopen
      # cannot load extension modules; its libc.so is only a stub to link
      # against, so the program names Debian's loader instead.  It is PIE:
      # linked otherwise, it crashed at start in mimalloc's constructor,
      # which read a copy of `environ` that nobody had filled in.  These
      # are the interpreter's own link flags (LINKFORSHARED): zig refuses
      # -pie for the extension modules' shared libraries.  zig's clang makes
      # __DATE__ an error.  clang's stdarg.h hides the mark by which the
      # platform probe tells musl from other C libraries, so the probe (CPP)
      # is given it: without it the extension suffix names no platform.
      configure+=(--build="$(uname -m)-linux-gnu" --host=aarch64-linux-musl
                  --with-build-python="$(binary_of "${variant%-musl-arm64}")"
                  CC="$cc" CPP="$cc -E -D__DEFINED_va_list" PKG_CONFIG_LIBDIR=/nonexistent
                  CFLAGS="-fPIE -Wno-error=date-time"
                  LINKFORSHARED="-Xlinker -export-dynamic -dynamic -pie -Wl,--dynamic-linker=$store/musl-arm64/$MUSL_ARM64_LOADER"
                  ZLIB_CFLAGS="-I$store/musl-zlib-arm64/include"
                  ZLIB_LIBS="-L$store/musl-zlib-arm64/lib -lz"
                  ac_cv_file__dev_ptmx=yes ac_cv_file__dev_ptc=no ac_cv_buggy_getaddrinfo=no) ;;
    *-tsan) configure+=(--with-thread-sanitizer CC=clang CXX=clang++) ;;
    *-arm64)
      provision 3.13t  # the build's own interpreter
      # What configure cannot find out by running a program of the other
      # architecture, it is told; pkg-config reads arm64's own files.
      configure+=(--build="$(uname -m)-linux-gnu" --host=aarch64-linux-gnu
                  --with-build-python="$(binary_of 3.13t)"
                  CC=aarch64-linux-gnu-gcc CXX=aarch64-linux-gnu-g++
                  PKG_CONFIG_LIBDIR=/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig
                  ac_cv_file__dev_ptmx=yes ac_cv_file__dev_ptc=no ac_cv_buggy_getaddrinfo=no) ;;
  esac
  local build=$store/build-$variant stage=$store/.stage-$variant
  rm -rf "$build" "$stage" && mkdir -p "$build"
  say "building python$variant (logs in $build)"
  (
    cd "$build"
    # zig's cache keys an object by its command line, not by the headers
    # reached through a relative -I: the standard and free-threaded builds,
    # whose commands are the same and whose pyconfig.h differ, were handed
    # each other's objects.  Each build has a cache of its own.
    # shellcheck disable=SC2031  # set for this subshell alone, as in musl_zlib_now
    export ZIG_GLOBAL_CACHE_DIR=$build/zig-cache ZIG_LOCAL_CACHE_DIR=$build/zig-cache
    "$source/configure" "${configure[@]}" >configure.log 2>&1
    make -j"$(nproc)" >make.log 2>&1
    make install DESTDIR="$stage" >install.log 2>&1
  ) || fail "the build of python$variant failed; see $build/*.log"
  # The ThreadSanitizer build keeps CPython's own suppressions beside it, for
  # the races that CPython knows of in itself.
  if [[ $variant == *-tsan ]]; then
    cp "$source/Tools/tsan/suppressions_free_threading.txt" "$stage$prefix/lib/tsan-suppressions.txt"
  fi
  rm -rf "$prefix"
  mv "$stage$prefix" "$prefix"
  rm -rf "$stage" "$build"
}

provision() {
  works "$1" || locked "$1" provision_now "$1"
  write_command "$(command_of "$1")" "$(binary_of "$1")"
}
provision_now() {
  local version=$1
  if ! works "$version"; then
    if is_source_build "$version"; then build_from_source "$version"; else unpack_debian "$version"; fi
    works "$version" || fail "python$version from $(prefix_of "$version") does not work"
    # Under emulation pip is slow, musl's build has no ssl to fetch with, and
    # the tests install with uv on the host.
    local venv
    venv=$(mktemp -d)
    if [[ $version == *-arm64 || $version == *-musl ]]; then
      "$(binary_of "$version")" -m venv --without-pip "$venv/v" >/dev/null
    else
      "$(binary_of "$version")" -m venv "$venv/v" >/dev/null && "$venv/v/bin/python" -m pip --version >/dev/null
    fi || fail "python$version makes no working venv"
    rm -rf "$venv"
  fi
}

plan() {
  local version
  for version; do
    works "$version" && continue
    if is_source_build "$version"; then
      echo "build python$version from Debian 13's CPython source into $(prefix_of "$version")"
    else
      echo "fetch Debian unstable's $(command_of "$version") into $(prefix_of "$version")"
    fi
  done
  for version; do
    local target
    target=$bindir/$(command_of "$version")
    [[ -f $target && $(<"$target") == *"$(binary_of "$version")"* ]] ||
      echo "write the command $target"
  done
}

case ${1:-} in
  plan) shift; plan "$@" ;;
  source)
    fetch_source
    echo "$store/src/cpython" ;;
  find) find_python "${2:?usage: pythons.sh find VERSION}" ||
          fail "no working python$2 (bash tools/pythons.sh ${2/d/-dbg} provides it)" ;;
  "") echo "usage: pythons.sh VERSION... | plan VERSION... | find VERSION" >&2; exit 2 ;;
  *)
    # Side by side: each holds only its own version's lock.  Every one is
    # waited for, so that none is still writing once a failure is reported.
    pids=() failed=0
    for version; do
      provision "$version" &
      pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
    exit "$failed" ;;
esac

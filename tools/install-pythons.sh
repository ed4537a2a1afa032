#!/usr/bin/env bash
# Makes CPython interpreters that this machine's Debian release does not ship
# available as commands: python3.14 and python3.15 by default, or the versions
# given (3.13, 3.14, 3.15; "3.13-dbg" adds the debug build python3.13d;
# "3.13t" and "3.13t-tsan", the free-threaded build and its ThreadSanitizer
# twin, are built from source by build-python.sh).
#
# They come from Debian unstable as binary packages, fetched with a private apt
# configuration (nothing is installed into the system) and unpacked into one
# prefix under $ATTRS_PYTHONS.  Unstable's binaries need a newer C library than
# a stable release has, so the prefix carries unstable's libc and the libraries
# the interpreters link, and each interpreter is patched to load them from
# there: its program interpreter becomes the prefix's ld.so and its RPATH the
# prefix's library directory (a DT_RPATH, which also serves the extension
# modules that it loads).  Commands go into /usr/local/bin when that is
# writable, else into ~/.local/bin.
#
# With ATTRS_ARCH naming another Debian architecture (arm64), the same
# versions come for that architecture into a prefix of their own, as commands
# python3.X-arm64 that run under QEMU through binfmt_misc (tools/arm64-host.sh
# sets that up); their standard library is precompiled by this machine's
# interpreter of the same version, which emulation would take long to do.
#
# Idempotent: interpreters that already work are left alone and nothing is
# fetched; a second run on the same machine returns at once.
set -euo pipefail

versions=()
for version in "$@"; do
  case $version in
    3.13t | 3.13t-tsan | 3.13t-arm64) "$(dirname "$0")/build-python.sh" "$version" ;;
    *) versions+=("$version") ;;
  esac
done
[[ $# -eq 0 ]] && versions=(3.14 3.15)
[[ ${#versions[@]} -eq 0 ]] && exit 0

store=${ATTRS_PYTHONS:-${XDG_CACHE_HOME:-$HOME/.cache}/varn-attrs/pythons}
if [[ -w /usr/local/bin ]]; then bindir=/usr/local/bin; else bindir=$HOME/.local/bin; fi
arch=$(dpkg --print-architecture)
prefix=$store/root
suffix=
if [[ -n ${ATTRS_ARCH:-} && $ATTRS_ARCH != "$arch" ]]; then
  arch=$ATTRS_ARCH
  prefix=$store/root-$arch
  suffix=-$arch
fi
triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null || echo "$(uname -m)-linux-gnu")

# The modules a usable interpreter must have: TLS and sqlite for pip and
# tests, ctypes, a working expat parser, venv.
readonly SMOKE='import ssl, sqlite3, ctypes, venv, xml.parsers.expat as e
e.ParserCreate().Parse("<a/>", True)
import sys; assert sys.base_prefix == sys.argv[1], (sys.base_prefix, sys.argv[1])'

commands_of() {  # the commands that version $1 provides, as the prefix names them
  case $1 in
    *-dbg) echo "python${1%-dbg} python${1%-dbg}d" ;;
    *) echo "python$1" ;;
  esac
}

works() {  # true when every command of version $1 runs from the prefix
  local command
  for command in $(commands_of "$1"); do
    [[ -x $prefix/usr/bin/$command ]] || return 1
    "$prefix/usr/bin/$command" -c "$SMOKE" "$prefix/usr" >/dev/null 2>&1 || return 1
  done
}

# True when version $1 makes a venv with a working pip; under emulation, where
# pip is slow and the tests install with a host-side installer, one without.
venv_works() {
  local dir status=0 options=()
  [[ -n $suffix ]] && options=(--without-pip)
  dir=$(mktemp -d)
  "$prefix/usr/bin/python${1%-dbg}" -m venv "${options[@]}" "$dir/venv" >/dev/null || status=1
  if [[ -z $suffix && $status -eq 0 ]]; then
    "$dir/venv/bin/python" -m pip --version >/dev/null || status=1
  fi
  rm -rf "$dir"
  return $status
}

# A command is a two-line script rather than a symlink: then sys.executable is
# the real binary, and a venv made from it finds its base installation (3.13
# looks for the standard library beside the venv's `home`, without resolving
# symlinks).
link_commands() {
  local command
  mkdir -p "$bindir"
  for command in $(commands_of "$1"); do
    rm -f "$bindir/$command$suffix"
    printf '#!/bin/sh\nexec "%s" "$@"\n' "$prefix/usr/bin/$command" >"$bindir/$command$suffix"
    chmod +x "$bindir/$command$suffix"
  done
}

missing=()
for version in "${versions[@]}"; do
  if works "$version"; then link_commands "$version"; else missing+=("$version"); fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

"$(dirname "$0")/system-deps.sh" patchelf

archive=$("$(dirname "$0")/debian-archive.sh")

# A private apt: its own sources, lists, cache and (empty) package status.
apt_dir=$store/apt$suffix
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$store/debs$suffix"
rm -f "$store/debs$suffix"/*.deb  # only this run's packages go into the prefix
echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $archive sid main" \
  >"$apt_dir/sources.list"
: >"$apt_dir/status"
apt_options=(
  -o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o "Dir::Etc::sourceparts=-"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::State::status=$apt_dir/status" -o "APT::Architecture=$arch"
  -o "APT::Architectures::=$arch" -o "APT::Sandbox::User=$(id -un)"
)
apt-get "${apt_options[@]}" -q update >/dev/null

packages=()
for version in "${missing[@]}"; do
  base=${version%-dbg}
  packages+=("python$base" "python$base-dev" "python$base-venv")
  [[ $version == *-dbg ]] && packages+=("python$base-dbg")
done
# Everything the interpreters need at run time, minus what only configures or
# builds a Debian system (this machine's compiler and headers do the building)
# and Tk with its X11 and fonts, which only tkinter loads.
not_needed='^(debconf|cdebconf|libdebian-installer.*|libnewt.*|libslang.*|libtextwrap.*|libselinux.*|libpcre2.*|ca-certificates|openssl|openssl-provider-legacy|linux-libc-dev|libc6-dev|libc-dev-bin|libc-gconv-modules-extra|libexpat1-dev|zlib1g-dev|libcrypt-dev|rpcsvc-proto|readline-common|tzdata|netbase|media-types|perl-base|dpkg|libtk.*|libtcl.*|libx.*|x11-common|fonts-.*|xfonts-.*|fontconfig.*|libfont.*|libfreetype.*|libpng.*|libbrotli.*|lsb-base|sysvinit-utils)$'
mapfile -t wanted < <(
  apt-cache "${apt_options[@]}" depends --recurse --no-recommends --no-suggests \
    --no-conflicts --no-breaks --no-replaces --no-enhances "${packages[@]}" |
    grep -v '^[ <]' | sort -u | grep -Ev "$not_needed"
)
(cd "$store/debs$suffix" && apt-get "${apt_options[@]}" -q download "${wanted[@]}" >/dev/null)

mkdir -p "$prefix"
for deb in "$store/debs$suffix"/*.deb; do
  dpkg-deb -x "$deb" "$prefix"
done

loader=$prefix/usr/lib64/ld-linux-x86-64.so.2
[[ -e $loader && -z $suffix ]] || loader=$(find "$prefix/usr/lib" -maxdepth 2 -name 'ld-linux*.so*' | head -n1)
for version in "${missing[@]}"; do
  base=${version%-dbg}
  for command in $(commands_of "$version"); do
    # The package may ship the command as a symlink; patch the file it names.
    binary=$(readlink -f "$prefix/usr/bin/$command")
    patchelf --set-interpreter "$loader" --force-rpath \
      --set-rpath "$prefix/usr/lib/$triplet" "$binary"
  done
  # Paths compiled into the build configuration name /usr; point the ones that
  # venv (its pip wheels) and extension builds (the headers) read at the prefix.
  for data in "$prefix/usr/lib/python$base"/_sysconfigdata_*.py; do
    sed -i -e "s|'/usr/share/python-wheels|'$prefix/usr/share/python-wheels|" \
      -e "s|'/usr/include/python$base|'$prefix/usr/include/python$base|g" "$data"
  done
  # Debian's pyconfig.h picks the per-architecture one from the system include
  # path; include it relative to itself instead.
  for header in "$prefix"/usr/include/python"$base"*/pyconfig.h; do
    sed -i -E 's|#(\s*)include <([a-z0-9_]+-linux-[a-z0-9_]+/python[0-9.]+d?/pyconfig\.h)>|#\1include "../\2"|' \
      "$header"
  done
  # The debug build's headers are symlinks to the release ones, and compilers
  # look for Python.h's "pyconfig.h" beside the file a symlink names: the
  # release configuration, without Py_DEBUG.  A real Python.h finds its own.
  debug_python_h=$prefix/usr/include/python${base}d/Python.h
  if [[ -L $debug_python_h ]]; then
    cp --remove-destination "$(readlink -f "$debug_python_h")" "$debug_python_h"
  fi
  if [[ -n $suffix ]]; then
    "python$base" -m compileall -q -j0 -x '/(test|idlelib|tkinter|turtledemo)/' \
      "$prefix/usr/lib/python$base" >/dev/null || true
  fi
  if ! works "$version" || ! venv_works "$version"; then
    echo "install-pythons.sh: python$version from $prefix does not work" >&2
    exit 1
  fi
  link_commands "$version"
done

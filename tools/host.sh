#!/usr/bin/env bash
# What the checks need from this machine itself, by feature:
#   base         a C++ compiler, CMake and GoogleTest
#   interpreters patchelf, which points Debian unstable's interpreters at the
#                C library they come with (tools/pythons.sh)
#   build        what CPython's source build needs
#   clang        clang and its sanitizer and fuzzer runtimes
#   libcxx       clang's C++ library
#   arm64        QEMU's user emulation registered with binfmt_misc, Debian's
#                arm64 cross compiler and, through dpkg's multiarch, the arm64
#                libraries that a cross-built CPython and the C++ tests link
#   musl         musl's C library and musl-gcc, which builds CPython against it
#   cross        LLVM's tools, which read what the cross builds made, and wine
#   valgrind     callgrind, for the benchmark's instruction counts
#
#   host.sh plan FEATURE...    prints each change the features need, one a line
#   host.sh setup FEATURE...   prints them, then makes them (apt as root)
#   host.sh arm64-ready        exits 0 when arm64 programs run here, else says why
#
# Only Debian's apt is used; elsewhere, plan and setup say what is missing.
# Nothing is changed that a feature does not need, and a binfmt_misc entry
# that someone disabled stays disabled.
set -euo pipefail
# shellcheck source=tools/common.sh
source "$(dirname "$0")/common.sh"
binfmt=/proc/sys/fs/binfmt_misc

packages_of() {
  case $1 in
    base)
      echo g++ cmake libgtest-dev
      # Where the system ships CPython 3.13 (Debian 13), its headers and
      # ensurepip come in packages of their own.
      [[ -x /usr/bin/python3.13 ]] && echo python3.13-dev python3.13-venv ;;
    interpreters) echo patchelf ;;
    build)
      echo build-essential pkg-config libssl-dev libffi-dev zlib1g-dev libsqlite3-dev \
        libbz2-dev liblzma-dev uuid-dev libreadline-dev ;;
    clang) echo clang "libclang-rt-$(clang_major)-dev" ;;
    libcxx) echo clang libc++-dev libc++abi-dev ;;
    arm64)
      echo qemu-user-static binfmt-support g++-aarch64-linux-gnu libstdc++6:arm64 \
        libgtest-dev:arm64 libssl-dev:arm64 libffi-dev:arm64 zlib1g-dev:arm64 \
        libsqlite3-dev:arm64 libbz2-dev:arm64 liblzma-dev:arm64 uuid-dev:arm64 ;;
    musl) echo musl-tools ;;
    cross) echo llvm wine64 ;;
    valgrind) echo valgrind ;;
    *) fail "no feature $1" ;;
  esac
}

missing_packages() {
  local feature package
  for feature in "$@"; do
    for package in $(packages_of "$feature"); do
      dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || echo "$package"
    done
  done | sort -u
}

# Why arm64 programs cannot run here, if they cannot; the order is the order
# in which setup would mend it.
arm64_why_not() {
  [[ $(uname -sm) == "Linux x86_64" ]] || { echo "the host is $(uname -sm), not Linux x86_64"; return; }
  command -v apt-get >/dev/null || { echo "no apt here"; return; }
  dpkg --print-foreign-architectures | grep -qx arm64 || { echo "dpkg has no arm64 architecture"; return; }
  local missing
  missing=$(missing_packages arm64 | xargs)
  [[ -z $missing ]] || { echo "missing Debian packages: $missing"; return; }
  mountpoint -q "$binfmt" || { echo "binfmt_misc is not mounted"; return; }
  case $(head -n1 "$binfmt/qemu-aarch64" 2>/dev/null) in
    enabled) ;;
    disabled) echo "binfmt_misc's qemu-aarch64 entry is disabled" ;;
    *) echo "binfmt_misc has no qemu-aarch64 entry" ;;
  esac
}

# The changes, one a line, that setup would make.
plan() {
  if ! command -v apt-get >/dev/null; then
    command -v c++ >/dev/null && command -v cmake >/dev/null ||
      echo "cannot: no apt here; install a C++20 compiler and CMake 3.20 or newer yourself"
    return 0
  fi
  local features=() feature arm64=
  for feature; do
    if [[ $feature == arm64 ]]; then arm64=$(arm64_why_not); else features+=("$feature"); fi
  done
  # What no change of ours mends is left for the arm64 checks to report.
  [[ $arm64 == "the host is"* || $arm64 == *disabled ]] && arm64=
  if [[ -n $arm64 ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "dpkg --add-architecture arm64, then apt-get update"
  fi
  local missing
  missing=$(missing_packages "${features[@]}" ${arm64:+arm64} | xargs)
  [[ -z $missing ]] || echo "apt-get install $missing"
  if [[ -n $arm64 ]]; then
    mountpoint -q "$binfmt" || echo "mount binfmt_misc on $binfmt"
    [[ -e $binfmt/qemu-aarch64 ]] || echo "update-binfmts --enable qemu-aarch64 (QEMU runs arm64 programs)"
  fi
}

setup() {
  local changes
  changes=$(plan "$@")
  [[ -n $changes ]] || return 0
  if [[ -z ${ATTRS_SAID:-} ]]; then  # unless the caller has said them
    say "changes to this machine:"
    printf '  %s\n' "${changes//$'\n'/$'\n'  }" >&2
  fi
  if grep -q '^cannot' <<<"$changes"; then exit 1; fi
  local sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    if ! sudo -n true 2>/dev/null; then
      say "cannot make them: they need root, and sudo asks for a password"
      return 1
    fi
    sudo=(sudo -n)
  fi
  while read -r change; do
    case $change in
      dpkg*) "${sudo[@]}" dpkg --add-architecture arm64
             "${sudo[@]}" apt-get update -q >/dev/null ;;
      apt-get*) read -ra packages <<<"${change#apt-get install }"
                "${sudo[@]}" apt-get update -q >/dev/null
                DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q \
                  -o DPkg::Lock::Timeout=600 --no-install-recommends "${packages[@]}" >/dev/null ;;
      mount*) "${sudo[@]}" mount -t binfmt_misc binfmt_misc "$binfmt" ||
                say "binfmt_misc cannot be mounted (a container without that privilege?)" ;;
      update-binfmts*) "${sudo[@]}" update-binfmts --enable qemu-aarch64 ||
                         say "QEMU could not be registered with binfmt_misc" ;;
    esac
  done <<<"$changes"
}

case ${1:-} in
  plan) shift; plan "$@" ;;
  setup) shift; host_locked apt setup "$@" ;;
  arm64-ready) why=$(arm64_why_not); [[ -z $why ]] || { echo "$why"; exit 1; } ;;
  *) echo "usage: host.sh plan|setup FEATURE... | host.sh arm64-ready" >&2; exit 2 ;;
esac

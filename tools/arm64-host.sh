#!/usr/bin/env bash
# Makes this machine run arm64 Linux programs under QEMU, or says in one line
# why it cannot and exits 1: it needs an x86_64 Debian or Ubuntu host, and
# root to install packages and to mount binfmt_misc.  Installs QEMU's user
# emulation, Debian's arm64 cross compiler and, through dpkg's multiarch, the
# arm64 libraries that a cross-built CPython and the C++ tests link; then
# registers QEMU with binfmt_misc, so that the kernel hands it every arm64
# program (the test suite starts sys.executable in subprocesses).  Idempotent.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binfmt=/proc/sys/fs/binfmt_misc

cannot() {
  echo "arm64-host.sh: cannot emulate arm64 here: $*" >&2
  exit 1
}

[[ $(uname -sm) == "Linux x86_64" ]] || cannot "the host is $(uname -sm), not Linux x86_64"
{ command -v dpkg && command -v apt-get; } >/dev/null || cannot "no apt and dpkg"

packages=(qemu-user-static binfmt-support g++-aarch64-linux-gnu libgtest-dev:arm64
          libssl-dev:arm64 libffi-dev:arm64 zlib1g-dev:arm64 libsqlite3-dev:arm64
          libbz2-dev:arm64 liblzma-dev:arm64 uuid-dev:arm64 libstdc++6:arm64)
ready() {
  [[ $(head -n1 "$binfmt/qemu-aarch64" 2>/dev/null) == enabled ]] &&
    [[ $(dpkg-query -W -f='${Status}\n' "${packages[@]}" 2>/dev/null | grep -c "ok installed") \
      -eq ${#packages[@]} ]]
}
ready && exit 0

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo -n true 2>/dev/null || cannot "installing QEMU and mounting binfmt_misc need root"
  sudo=(sudo -n)
fi
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo[@]}" dpkg --add-architecture arm64
  "${sudo[@]}" apt-get update -q >/dev/null
fi
"$here/system-deps.sh" "${packages[@]}"
if ! mountpoint -q "$binfmt"; then
  "${sudo[@]}" mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null ||
    cannot "binfmt_misc cannot be mounted (a container without that privilege?)"
fi
"${sudo[@]}" update-binfmts --enable qemu-aarch64 2>/dev/null || true
ready || cannot "QEMU is installed but binfmt_misc has no enabled qemu-aarch64 entry"

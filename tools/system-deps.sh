#!/usr/bin/env bash
# Installs the system packages the build and the tests need, when missing: a
# C++ compiler, CMake and GoogleTest for the C++ unit tests, and any packages
# named as arguments.  Uses apt on Debian and Ubuntu; elsewhere it only checks
# for a C++20 compiler and CMake and says what to install.
set -euo pipefail

if ! command -v apt-get >/dev/null || ! command -v dpkg-query >/dev/null; then
  compiler=
  for candidate in "${CXX:-}" c++ g++ clang++; do
    if [[ -n $candidate ]] && command -v "$candidate" >/dev/null &&
       echo 'int main() { return __cplusplus >= 202002L ? 0 : 1; }' |
         "$candidate" -std=c++20 -x c++ -o /dev/null - 2>/dev/null; then
      compiler=$candidate
      break
    fi
  done
  missing=()
  [[ -n $compiler ]] || missing+=("a C++20 compiler (GCC 10+, Clang 12+ or MSVC 2019+)")
  command -v cmake >/dev/null || missing+=("CMake 3.20 or newer (pip install cmake)")
  if [[ ${#missing[@]} -gt 0 ]]; then
    echo "system-deps.sh: no apt here; install these with your system's tools:" >&2
    printf '  - %s\n' "${missing[@]}" >&2
    exit 1
  fi
  exit 0
fi

packages=(g++ cmake libgtest-dev "$@")
# Where the system ships CPython 3.13 itself (Debian 13), building against it
# needs its headers and a venv needs ensurepip: both come in packages of their
# own.
if [[ -x /usr/bin/python3.13 ]]; then
  packages+=(python3.13-dev python3.13-venv)
fi
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
    missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"

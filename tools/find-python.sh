#!/usr/bin/env bash
# Prints the path of a working CPython interpreter of the version given (3.13,
# 3.14, 3.15, or 3.13d for the debug build), or fails saying where it looked.  Looks, in order, at the
# commands that tools/install-pythons.sh links, at python3.X on PATH (a pyenv
# shim that cannot run counts as absent), and at pyenv's own versions.
set -euo pipefail
version=${1:?usage: find-python.sh 3.X}

works() { "$1" -c 'import sys, venv' >/dev/null 2>&1; }

candidates=("/usr/local/bin/python$version" "$HOME/.local/bin/python$version")
if command -v "python$version" >/dev/null; then
  candidates+=("$(command -v "python$version")")
fi
pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
for dir in "$pyenv_root"/versions/"$version".*; do
  candidates+=("$dir/bin/python$version")
done

for python in "${candidates[@]}"; do
  if [[ -x $python ]] && works "$python"; then
    echo "$python"
    exit 0
  fi
done
echo "find-python.sh: no working python$version among: ${candidates[*]}" >&2
exit 1

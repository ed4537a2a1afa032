#!/usr/bin/env bash
# Sets up a fresh machine for the module and runs its demo: builds and installs
# the extension into .venv with pip, then shows the six functions at work.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

tools/host.sh setup base
python=$(tools/pythons.sh find 3.13 2>/dev/null) || {
  tools/host.sh setup interpreters
  tools/pythons.sh 3.13
  python=$(tools/pythons.sh find 3.13)
}
"$python" -m venv .venv
.venv/bin/python -m pip install --quiet --upgrade pip
.venv/bin/python -m pip install --quiet .
.venv/bin/python examples/demo.py

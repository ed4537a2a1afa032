#!/usr/bin/env bash
# A real client measured: Jinja2's own test suite run with every isinstance
# call of Jinja2's answered by conforms (bench/client.py check), as shipped
# and substituted, then Jinja2's paths that ask an ABC timed both ways
# (bench/client.py time).  Everything goes into a throwaway venv under
# build/; Jinja2's sdist, which carries its tests, comes from PyPI.
# Arguments go to the timing (e.g. --rounds 101).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

jinja2=3.1.6
tools/host.sh setup base interpreters build
tools/pythons.sh 3.13
venv=$root/build/client-venv
work=$root/build/client
rm -rf "$venv" "$work" && mkdir -p "$work"
"$(tools/pythons.sh find 3.13)" -m venv "$venv"
"$venv/bin/python" -m pip install --quiet . "jinja2==$jinja2" pytest trio
"$venv/bin/python" -m pip download --quiet --no-deps --no-binary :all: -d "$work" "jinja2==$jinja2"
tar -xzf "$work/jinja2-$jinja2.tar.gz" -C "$work"
tests=$work/jinja2-$jinja2/tests
# The tests import their own package of templates (res) from where they lie.
cd "$tests"
"$venv/bin/python" "$root/bench/client.py" check --plain "$tests"
"$venv/bin/python" "$root/bench/client.py" check "$tests"
"$venv/bin/python" "$root/bench/client.py" time "$@"

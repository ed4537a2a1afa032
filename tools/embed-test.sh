#!/usr/bin/env bash
# Builds the embedding test (tests/embed/) and the module against each
# interpreter given, linked to its libpython (the shared one where it has
# one), and runs it.  An interpreter that tools/pythons.sh unpacked brings
# its own C library, so the program starts on that library's loader, as the
# interpreter does.  Build directories: build/embed-<command>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

for name in "$@"; do
  python=$(command -v "$name") || {
    echo "embed-test.sh: no $name here; tools/pythons.sh provides it" >&2
    exit 1
  }
  # Its shared libpython (none for a static build) and its loader.
  mapfile -t found < <("$python" -c '
import os, sys, sysconfig
get = sysconfig.get_config_var
library = ""
if get("Py_ENABLE_SHARED"):
    library = os.path.join(sys.base_prefix, "lib", get("MULTIARCH") or "", get("LDLIBRARY"))
print(library, os.path.realpath(sys.executable), sep="\n")')
  library=${found[0]}
  loader=$(patchelf --print-interpreter "${found[1]}")
  dir=build/embed-${python##*/}
  cmake -S . -B "$dir" -DPython_EXECUTABLE="$python" -DATTRS_BUILD_EMBED_TEST=ON \
    ${library:+-DPython_LIBRARY="$library"} -DATTRS_EMBED_LOADER="$loader" \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  cmake --build "$dir" >/dev/null
  ctest --test-dir "$dir" --output-on-failure
done

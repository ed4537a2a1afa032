#!/usr/bin/env bash
# Configures a CMake build in the directory given, with the CMake options
# that follow, builds it and runs its tests with CTest; compiler warnings fail
# the build, and so does any report of UndefinedBehaviorSanitizer.  The C++
# environments of tox.toml call it: bash tools/ctest.sh build/cpp-gcc -D...
set -euo pipefail
dir=${1:?usage: ctest.sh BUILD_DIR [CMAKE_OPTION...]}
shift
cd "$(dirname "$0")/.."
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cmake -S . -B "$dir" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@"
cmake --build "$dir" --parallel
ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)"

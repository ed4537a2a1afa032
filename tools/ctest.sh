#!/usr/bin/env bash
# Configures a CMake build in the directory given, with the CMake options
# that follow, builds it and runs its tests with CTest; compiler warnings fail
# the build.  Installs the system packages it needs first (a C++ compiler,
# CMake, GoogleTest, and clang with its sanitizer and fuzzer runtimes).  The
# C++ environments of tox.ini call it: bash tools/ctest.sh build/cpp -D...
set -euo pipefail
dir=${1:?usage: ctest.sh BUILD_DIR [CMAKE_OPTION...]}
shift
cd "$(dirname "$0")/.."

tools/system-deps.sh clang
tools/system-deps.sh "libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev"
cmake -S . -B "$dir" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@"
cmake --build "$dir" --parallel
ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)"

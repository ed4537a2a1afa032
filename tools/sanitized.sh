#!/usr/bin/env bash
# Runs Python, with the arguments that follow, the way a tox environment that
# tests a sanitized build of the module needs it:
#   asan ARG...  The environment's interpreter, not instrumented, with the
#                runtime of g++'s AddressSanitizer (the module is built by
#                g++) preloaded ahead of every other library, and every
#                object handed to its allocator, so that a use after free is
#                caught; the interpreter's own allocations at exit are not
#                ours to report.
#   tsan ARG...  The ThreadSanitizer build of free-threaded 3.13
#                (python3.13t-tsan), running from the environment's packages;
#                any report stops the run, but for the races that CPython
#                lists for itself (the suppressions kept in its prefix) and
#                those of its races that the list misses
#                (tools/tsan-suppressions.txt), both joined in build/.
set -euo pipefail
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
case ${1:-} in
  asan)
    LD_PRELOAD=$(g++ -print-file-name=libasan.so) PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 \
      exec python "${@:2}" ;;
  tsan)
    prefix=$(python3.13t-tsan -c 'import sys; print(sys.base_prefix)')
    root=$(cd "$(dirname "$0")/.." && pwd)
    suppressions=$root/build/tsan-suppressions.txt
    mkdir -p "$root/build"
    cat "$prefix/lib/tsan-suppressions.txt" "$root/tools/tsan-suppressions.txt" >"$suppressions"
    PYTHONPATH=$(python -c 'import sysconfig; print(sysconfig.get_path("purelib"))') \
      TSAN_OPTIONS="suppressions=$suppressions:halt_on_error=1:abort_on_error=1" \
      exec python3.13t-tsan "${@:2}" ;;
  *)
    echo "usage: sanitized.sh asan|tsan PYTHON_ARG..." >&2
    exit 2 ;;
esac

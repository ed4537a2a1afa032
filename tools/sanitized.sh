#!/usr/bin/env bash
# Runs a command of a tox environment that tests a sanitized build of the
# module, with the sanitizer's runtime set up:
#   asan COMMAND...  The interpreter is not instrumented, so the runtime of
#                    g++'s AddressSanitizer (the module is built by g++) is
#                    preloaded, ahead of every other library.
#   tsan COMMAND...  The interpreter is a ThreadSanitizer build; any report
#                    stops the run, but for the races that CPython lists for
#                    itself (the suppressions kept in its prefix).
set -euo pipefail
case ${1:-} in
  asan)
    LD_PRELOAD=$(g++ -print-file-name=libasan.so)
    export LD_PRELOAD ;;
  tsan)
    prefix=$(python -c 'import sys; print(sys.base_prefix)')
    export TSAN_OPTIONS="suppressions=$prefix/lib/tsan-suppressions.txt:halt_on_error=1:abort_on_error=1" ;;
  *)
    echo "usage: sanitized.sh asan|tsan COMMAND..." >&2
    exit 2 ;;
esac
shift
exec "$@"

#!/usr/bin/env bash
# The full test matrix, for Debian machines: says what it will change on this
# machine and in the interpreter store, makes those changes (tools/host.sh,
# tools/pythons.sh), then runs every environment of tox.toml in parallel,
# each with its own log, and ends with a summary, the skipped environments
# with their reasons below it.  Exits non-zero when any fails.
#     bash tools/test.sh                      everything
#     bash tools/test.sh -e py314 -- -k cache  what tox is given; provisions
#                                             only what those environments need
#     bash tools/test.sh --plan [-e ...]      says what it would change, and stops
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/common.sh

# What an environment needs: host features (tools/host.sh) and interpreters
# (tools/pythons.sh).  The arm64 and musl environments provision their own
# interpreters, beside the others.
needs() {
  case $1 in
    py314 | py315) echo "3.${1#py3}" ;;
    py313t) echo 3.13t ;;
    leaks) echo 3.13-dbg ;;
    tsan | cpp-tsan) echo clang 3.13t 3.13t-tsan ;;
    cpp-clang | fuzz) echo clang 3.13 ;;
    libcxx-py313) echo libcxx 3.13 ;;
    libcxx-py313t) echo libcxx 3.13t ;;
    embed) echo 3.13 3.14 3.15 3.13-dbg 3.13t ;;
    arm64-py313t) echo arm64 build 3.13 3.13t later:3.13t-arm64 ;;
    arm64-py31?) echo arm64 3.13 "3.${1#arm64-py3}" "later:3.${1#arm64-py3}-arm64" ;;
    arm64-*) echo arm64 3.13 ;;
    cross) echo cross 3.13 ;;
    musl-py313) echo musl build 3.13 later:3.13-musl ;;
    musl-py313t) echo musl build 3.13t later:3.13t-musl ;;
    musl-arm64-py313) echo arm64 3.13 later:3.13-musl-arm64 ;;
    musl-arm64-py313t) echo arm64 build 3.13 3.13t later:3.13t-musl-arm64 ;;
    *) echo 3.13 ;;
  esac
}

plan_only=
envs=
args=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --plan) plan_only=1 ;;
    -e) envs=$2; args+=("$1" "$2"); shift ;;
    -e*) envs=${1#-e}; args+=("$1") ;;
    --) args+=("$@"); break ;;
    *) args+=("$1") ;;
  esac
  shift
done
# Every environment of the configuration's env_list, one quoted name a line.
[[ -n $envs ]] || envs=$(sed -n '/^env_list = \[/,/^\]/p' tox.toml | grep -o '"[^"]*"' | tr -d '"' | paste -sd,)

features=(base) versions=() later=()
for env in ${envs//,/ }; do
  for need in $(needs "$env"); do
    case $need in
      3.*) versions+=("$need") ;;
      later:*) later+=("${need#later:}") ;;
      *) features+=("$need") ;;
    esac
  done
done
mapfile -t versions < <(printf '%s\n' "${versions[@]}" | sort -u)
[[ " ${versions[*]} " == *" 3.1"[345]" "* || " ${versions[*]} " == *-dbg* ]] && features+=(interpreters)
[[ " ${versions[*]} " == *3.13t* ]] && features+=(build)
[[ " ${versions[*]} " == *-tsan* ]] && features+=(clang)
mapfile -t features < <(printf '%s\n' "${features[@]}" | sort -u)

changes=$(
  tools/host.sh plan "${features[@]}"
  tools/pythons.sh plan "${versions[@]}"
  [[ ${#later[@]} -eq 0 ]] || tools/pythons.sh plan "${later[@]}" | sed 's/$/, in its environment/'
)
if [[ -n $changes ]]; then
  say "before the tests, this run will:"
  printf '  %s\n' "${changes//$'\n'/$'\n'  }" >&2
fi
[[ -z $plan_only ]] || exit 0

# arm64 emulation is the one change whose lack skips environments instead of
# failing them: they report why, in the summary.
mapfile -t needed < <(printf '%s\n' "${features[@]}" | grep -vx arm64)
ATTRS_SAID=1 tools/host.sh setup "${needed[@]}"
if [[ " ${features[*]} " == *" arm64 "* ]]; then
  ATTRS_SAID=1 tools/host.sh setup arm64 || true
fi
tools/pythons.sh "${versions[@]}"
# The environments find the interpreters by command; a loaded machine may
# take longer than tox's 15 seconds to answer its query.
export PATH=$bindir:$PATH PY_DISCOVERY_TIMEOUT=120

if [[ ! -x build/tox-venv/bin/tox ]]; then
  "$(tools/pythons.sh find 3.13)" -m venv build/tox-venv
  build/tox-venv/bin/python -m pip install --quiet 'tox>=4.68'
fi
rm -rf build/skipped
# Here a missing interpreter is a failure, not the skip it is for a contributor.
export TOX_SKIP_MISSING_INTERPRETERS=false
status=0
if [[ ${#args[@]} -gt 0 ]]; then
  build/tox-venv/bin/tox "${args[@]}" || status=$?
else
  build/tox-venv/bin/tox run-parallel --parallel auto --parallel-no-spinner || status=$?
fi
for skipped in build/skipped/*; do
  [[ -e $skipped ]] && echo "  ${skipped##*/}: skipped, $(<"$skipped")"
done
exit $status

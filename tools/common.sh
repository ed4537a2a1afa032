# The words that the provisioning scripts share, sourced by each of them:
# where the interpreter store is, where commands go, the store's locks and
# the machine's, the command writer, the private apt configuration and the archive it reads.
# shellcheck shell=bash

# The interpreters and their sources live in one store; ATTRS_PYTHONS moves it.
default_store=$(realpath -m "${XDG_CACHE_HOME:-$HOME/.cache}/varn-attrs/pythons")
store=$(realpath -m "${ATTRS_PYTHONS:-$default_store}")
# The default store's commands go where every user finds them when that is
# ours to write.  Any other store's go beside it, or where ATTRS_BINDIR says,
# and never over those: a store made for one run and removed after it would
# leave every user of the machine with commands that fail.
if [[ -w /usr/local/bin ]]; then shared_bindir=/usr/local/bin; else shared_bindir=$HOME/.local/bin; fi
if [[ $store == "$default_store" ]]; then
  bindir=${ATTRS_BINDIR:-$shared_bindir}
else
  bindir=${ATTRS_BINDIR:-$store/bin}
  [[ $(realpath -m "$bindir") != "$(realpath -m "$shared_bindir")" ]] ||
    { echo "${0##*/}: $bindir holds the default store's commands, not $store's" >&2; exit 1; }
fi
# The machine's own locks (its apt) are files named from here, outside any
# one store, so that runs with different stores still take turns at them.
if [[ -w /run/lock ]]; then host_locks=/run/lock/varn-attrs; else host_locks=$HOME/.cache/varn-attrs/host; fi
# shellcheck disable=SC2034  # read by the scripts that source this one
host_arch=$(dpkg --print-architecture 2>/dev/null || uname -m)

say() { echo "${0##*/}: $*" >&2; }
fail() { say "$@"; exit 1; }

# Runs "$@" holding the store's lock named $1.  Each step that writes a part
# of the store (a version's prefix, the source, an apt of ours) holds that
# part's lock: two runs never write one part at once, one
# that waited finds the part made, and parts that do not meet are made side
# by side.
locked() {
  local name=$1
  shift
  mkdir -p "$store/.locks"
  (flock 9 && "$@") 9>"$store/.locks/$name"
}

# Runs "$@" holding the machine's lock named $1, whichever store this run uses.
# The file is opened for reading: /run/lock is shared by every user, and one
# that another user created cannot be opened there for writing.
host_locked() {
  local file=$host_locks-$1
  shift
  mkdir -p "$(dirname "$file")"
  [[ -e $file ]] || : >>"$file"
  (flock 9 && "$@") 9<"$file"
}

# Writes command $1 into $bindir as a two-line script running $2, rather than
# a symlink: sys.executable is then the real binary, and a venv made from it
# finds its base installation.  Written to a temporary file and renamed, and
# only when it changes, so that whoever runs the command meanwhile finds the
# old one or the new one, never none.
write_command() {
  local path=$bindir/$1 text
  text=$(printf '#!/bin/sh\nexec "%s" "$@"' "$2")
  [[ -f $path && $(<"$path") == "$text" ]] && return 0
  mkdir -p "$bindir"
  printf '%s\n' "$text" >"$path.new.$$"
  chmod 755 "$path.new.$$"
  mv -f "$path.new.$$" "$path"
}

# The path of a working interpreter of version $1 (3.13, 3.13t, 3.13d...):
# our command first, then the one on PATH, then pyenv's.
find_python() {
  local python candidates=("$bindir/python$1")
  command -v "python$1" >/dev/null && candidates+=("$(command -v "python$1")")
  for python in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$1".*/bin/"python$1"; do
    candidates+=("$python")
  done
  for python in "${candidates[@]}"; do
    if [[ -x $python ]] && "$python" -c 'import venv' >/dev/null 2>&1; then
      echo "$python"
      return 0
    fi
  done
  return 1
}

# The address of the Debian archive that this machine already uses, read from
# its apt sources (deb822 files or one-line lists); other suites are fetched
# from the same address.
debian_archive() {
  local codename found
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  found=$(
    for file in /etc/apt/sources.list.d/*.sources; do
      [[ -e $file ]] || continue
      awk -v release="$codename" '
        /^URIs:/ { uri = $2 }
        /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == release) found = 1 }
        /^[ \t]*$/ { if (found && uri) print uri; found = 0; uri = "" }
        END { if (found && uri) print uri }' "$file"
    done
    { cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true; } |
      awk -v release="$codename" '$1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) == release) print $i
      }'
  )
  [[ -n $found ]] || fail "no apt source of this machine's Debian release found"
  echo "${found%%$'\n'*}"
}

# Sets apt_options to an apt of our own under the store, for architecture
# $1, reading suite $3 of the archive as $2 (deb or deb-src): its own source
# line, lists, cache and empty package status; then reads its lists.  What it
# fetches never touches the system's apt.
private_apt() {
  local dir=$store/apt/$2-$3-$1
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
  echo "$2 [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $(debian_archive) $3 main" \
    >"$dir/sources.list"
  : >"$dir/status"
  apt_options=(
    -o "Dir::Etc::sourcelist=$dir/sources.list" -o "Dir::Etc::sourceparts=-"
    -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache"
    -o "Dir::State::status=$dir/status" -o "APT::Architecture=$1"
    -o "APT::Architectures::=$1" -o "APT::Sandbox::User=$(id -un)"
  )
  apt-get "${apt_options[@]}" -q update >/dev/null
}

# The major version of the clang that is installed, or that apt would install.
clang_major() {
  if command -v clang >/dev/null; then
    clang -dumpversion | cut -d. -f1
  else
    apt-cache depends clang 2>/dev/null | sed -n 's/.*Depends: clang-\([0-9]*\)$/\1/p' | head -n1
  fi
}

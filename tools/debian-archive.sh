#!/usr/bin/env bash
# Prints the address of the Debian archive that this machine already uses: the
# apt source that serves the machine's own release, read from the deb822 files
# or the one-line lists.  Scripts that fetch other suites swap only the suite.
set -euo pipefail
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
if [[ -z $found ]]; then
  echo "debian-archive.sh: no apt source of this Debian release found" >&2
  exit 1
fi
echo "${found%%$'\n'*}"

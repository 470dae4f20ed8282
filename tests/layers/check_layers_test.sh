#!/usr/bin/env bash
# The layer check against small trees of its own: each case writes one tree
# and says whether the check must pass it, and which line it must print.
set -uo pipefail
check="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check_layers.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# tree CASE FILE=TEXT...: a tree with a low and a high layer under src/.
tree() {
  local dir=$work/$1
  shift
  mkdir -p "$dir/cmake" "$dir/src/low" "$dir/src/high" "$dir/src/stray"
  printf '%s\n' 'roots src' '10 | low | lib_low | src/low |' '20 | high | lib_high | src/high | lib_low' \
    >"$dir/cmake/layers.txt"
  : >"$dir/src/low/a.h"
  : >"$dir/src/high/b.h"
  local spec
  for spec in "$@"; do printf '%s\n' "${spec#*=}" >"$dir/src/${spec%%=*}"; done
  echo "$dir"
}

# expect NAME STATUS TEXT DIR: the check of DIR ends with STATUS and prints TEXT.
expect() {
  local out status
  out=$(bash "$check" --root "$4" 2>&1)
  status=$?
  if [ "$status" -ne "$2" ] || ! grep -qF -- "$3" <<<"$out"; then
    printf 'FAIL %s: status %s, wanted %s with "%s"; it printed:\n%s\n' "$1" "$status" "$2" "$3" "$out"
    failed=1
  fi
}

expect "a higher layer includes a lower one" 0 "files keep the layer order" \
  "$(tree up 'high/b.h=#include "low/a.h"')"
expect "a quoted include runs up" 1 'src/low/a.h:1: includes "high/b.h" (high), which does not lie below low' \
  "$(tree quoted 'low/a.h=#include "high/b.h"')"
expect "an angle-bracket include runs up" 1 'src/low/a.h:1: includes "high/b.h" (high)' \
  "$(tree angle 'low/a.h=#include <high/b.h>')"
expect "a system header is no file of the tree" 0 "files keep the layer order" \
  "$(tree system 'low/a.h=#include <string>')"
expect "a folder the table does not list" 1 "src/stray/c.cpp: in no layer" \
  "$(tree stray 'stray/c.cpp=int c;')"
expect "an include beside the file, by its short name" 1 'src/low/c.h:1: includes "../high/b.h" (high)' \
  "$(tree relative 'low/c.h=#include "../high/b.h"')"

[ "$failed" -eq 0 ] && echo "check_layers_test: every case holds"
exit "$failed"

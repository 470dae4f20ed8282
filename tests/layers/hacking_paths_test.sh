#!/usr/bin/env bash
# HACKING.md against the checkout: every backticked project path it names must
# exist, and a backticked `name()` that follows a path on the same line must
# appear, as a whole word, in that file (or under that folder).
#   bash tests/layers/hacking_paths_test.sh [FILE]   default HACKING.md at the root
# A path is a backticked text without spaces that starts with one of the top
# folders and a "/", or is a file at the root (CMakeLists.txt, *.md); a "*" in
# it must match at least one file. Paths are looked up from the root whatever
# FILE is, so a copy of the map elsewhere checks against this checkout.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
map="${1:-$root/HACKING.md}"
[ -r "$map" ] || { echo "hacking_paths_test: cannot read $map" >&2; exit 1; }

# shellcheck disable=SC2016  # the backticks are the text looked for, not a command
span_re='`[^`]\+`'
path_re='^((pelmo-core|pelmod|desktop|ui|ui-shell|tests|bench|scripts|cmake)/[^[:space:]]*|CMakeLists\.txt|[A-Z][A-Za-z_]*\.md)$'
name_re='^[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_~][A-Za-z0-9_]*)*\(\)$'

failed=0
declare -A held=()
n=0
while IFS= read -r line || [ -n "$line" ]; do
  n=$((n + 1))
  current=""  # the last path on this line that exists
  while IFS= read -r span; do
    [ -n "$span" ] || continue
    text=${span:1:${#span}-2}
    if [[ $text =~ $path_re ]]; then
      current=""
      if [[ $text == *'*'* ]]; then
        # shellcheck disable=SC2206  # the glob is meant to expand
        matches=("$root"/$text)
        if [ ! -e "${matches[0]}" ]; then
          echo "FAIL $map:$n: \`$text\` matches no file"
          failed=1
          continue
        fi
      elif [ ! -e "$root/$text" ]; then
        echo "FAIL $map:$n: \`$text\` does not exist"
        failed=1
        continue
      else
        current=$text
      fi
      held[$text]=1
    elif [[ $text =~ $name_re ]] && [ -n "$current" ]; then
      name=${text%()}
      if [ -d "$root/$current" ]; then
        grep -rqwF -- "$name" "$root/$current" && continue
      else
        grep -qwF -- "$name" "$root/$current" && continue
      fi
      echo "FAIL $map:$n: \`$text\` is not in \`$current\`"
      failed=1
    fi
  done < <(grep -o -- "$span_re" <<<"$line")
done <"$map"

if [ "${#held[@]}" -eq 0 ] && [ "$failed" -eq 0 ]; then
  echo "FAIL $map names no project path: is the pattern still right?"
  failed=1
fi
[ "$failed" -eq 0 ] && echo "hacking_paths_test: ${#held[@]} paths hold"
exit "$failed"

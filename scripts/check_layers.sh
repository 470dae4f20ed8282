#!/usr/bin/env bash
# Refuses an include against the layer order of cmake/layers.txt: a module
# includes only what lies in a lower layer or in its own group. The build
# cannot refuse it by itself, since every target sees the same source roots.
# Quoted and angle-bracket includes are both checked: an angle-bracket name
# counts when it names a file of the tree under one of the roots.
#   scripts/check_layers.sh [--root DIR] [FILE...]
#     DIR (default this checkout) holds cmake/layers.txt and the sources;
#     FILE defaults to every source of the table's folders.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${1:-}" = --root ]; then
  [ $# -ge 2 ] || { echo "check_layers: --root needs a folder" >&2; exit 2; }
  root=$2
  shift 2
fi
cd "$root"
table=cmake/layers.txt
[ -f "$table" ] || { echo "check_layers: no $table in $root" >&2; exit 2; }
roots=$(sed -n 's/^roots[[:space:]]\{1,\}//p' "$table")
[ -n "$roots" ] || { echo "check_layers: $table has no roots line" >&2; exit 2; }
read -ra root_list <<<"$roots"
for r in "${root_list[@]}"; do
  [ -d "$r" ] || { echo "check_layers: root $r of $table is no folder" >&2; exit 2; }
done

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(find "${root_list[@]}" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
fi

# awk reads the layer table, then every file that an include can name, then
# the includes as file:line:text.
{
  grep -E '^[0-9]+[[:space:]]*\|' "$table" | sed 's/^/layer|/'
  find "${root_list[@]}" -type f | sed 's/^/known|/'
  grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' "${files[@]}" | sed 's/^/include|/' || true
  printf 'file|%s\n' "${files[@]}"
} | awk -F'|' -v roots="$roots" '
function trim(text) { gsub(/^[ \t]+|[ \t]+$/, "", text); return text }
# A file lies in the row that names it, else in the row of its own folder.
function place(path,   dir) {
  if (path in entry_rank) { rank = entry_rank[path]; group = entry_group[path]; return 1 }
  dir = path; sub(/\/[^\/]*$/, "", dir)
  if (dir != path && (dir in entry_rank)) { rank = entry_rank[dir]; group = entry_group[dir]; return 1 }
  rank = ""; group = ""; return 0
}
function normal(path,   n, parts, out, i, k) {
  n = split(path, parts, "/"); k = 0
  for (i = 1; i <= n; i++) {
    if (parts[i] == "." || parts[i] == "") continue
    if (parts[i] == ".." && k > 0) { k--; continue }
    out[++k] = parts[i]
  }
  path = out[1]; for (i = 2; i <= k; i++) path = path "/" out[i]
  return path
}
# The file an include names, empty when it is a system or generated header.
# A quoted name is looked up beside the including file first.
function resolve(from, name, quoted,   dir, n, r, i, candidate) {
  if (quoted) {
    dir = from; sub(/\/[^\/]*$/, "", dir)
    candidate = normal(dir "/" name)
    if (candidate in known) return candidate
  }
  n = split(roots, r, " ")
  for (i = 1; i <= n; i++) {
    candidate = normal(r[i] "/" name)
    if (candidate in known) return candidate
    # version.h is generated from its .in beside the sources.
    if ((candidate ".in") in known) return candidate ".in"
  }
  return ""
}
$1 == "layer" {
  rank_of = trim($2); group_of = trim($3); n = split(trim($5), paths, /[ \t]+/)
  for (i = 1; i <= n; i++) { entry_rank[paths[i]] = rank_of; entry_group[paths[i]] = group_of }
  next
}
$1 == "known" { known[$2] = 1; next }
$1 == "include" {
  line = substr($0, 9); split(line, f, ":")
  text = line; sub(/^[^:]*:[^:]*:/, "", text)
  quoted = text ~ /include[ \t]*"/
  name = text; sub(/^[^"<]*["<]/, "", name); sub(/[">].*$/, "", name)
  n_inc++; inc_file[n_inc] = f[1]; inc_line[n_inc] = f[2]; inc_name[n_inc] = name; inc_quoted[n_inc] = quoted
  next
}
$1 == "file" { checked[$2] = 1; n_files++; next }
END {
  for (file in checked) if (!place(file)) { printf "%s: in no layer (cmake/layers.txt lists the folders)\n", file > "/dev/stderr"; refused = 1 }
  for (i = 1; i <= n_inc; i++) {
    if (!place(inc_file[i])) continue
    from_rank = rank; from_group = group
    target = resolve(inc_file[i], inc_name[i], inc_quoted[i])
    if (target == "") continue
    if (!place(target)) {
      printf "%s:%s: includes \"%s\", which is in no layer\n", inc_file[i], inc_line[i], inc_name[i] > "/dev/stderr"
      refused = 1
    } else if (group != from_group && rank + 0 >= from_rank + 0) {
      printf "%s:%s: includes \"%s\" (%s), which does not lie below %s\n", inc_file[i], inc_line[i], inc_name[i], group, from_group > "/dev/stderr"
      refused = 1
    }
  }
  if (refused) { print "check_layers: includes against the layer order (above)" > "/dev/stderr"; exit 1 }
  printf "check_layers: %d files keep the layer order\n", n_files
}'

#!/usr/bin/env bash
# Refuses an include against the layer order: a module includes only what lies
# in a lower layer or in its own group. The build cannot refuse it by itself,
# since every target sees the same source roots.
#   scripts/check_layers.sh [FILE...]    default every source of the libraries
set -euo pipefail
cd "$(dirname "$0")/.."

# The layers, bottom to top: rank, group, the paths of the group, where `*`
# stands for any characters, `/` included. The first row that matches a file
# places it, so a row that names files comes before the row of their folder.
# Groups of one rank are beside each other: neither includes the other.
layers=(
  "10 base        pelmo-core/src/base/* pelmo-core/src/json/*"
  "11 io          pelmo-core/src/io/*"
  "12 settings    pelmo-core/src/settings/*"
  "13 icmp        pelmo-core/src/icmp/*"
  "14 snmp        pelmo-core/src/snmp/*"
  "15 series      pelmo-core/src/series/*"
  "16 store       pelmo-core/src/store/*"
  "17 engine      pelmo-core/src/engine/*"
  "19 version     pelmod/src/version.h pelmod/src/version.h.in"
  "20 host        pelmod/src/host/* pelmod/src/asio_impl.cpp"
  "21 auth        pelmod/src/auth/*"
  "22 vault       pelmod/src/vault/*"
  "23 tls         pelmod/src/tls/*"
  "24 groups      pelmod/src/groups/*"
  "25 order       pelmod/src/order/*"
  "30 state       pelmod/src/state/*"
  "40 api_frame   pelmod/src/api/frame/*"
  "41 guard       pelmod/src/guard/*"
  "42 access      pelmod/src/access/*"
  "42 api_routes  pelmod/src/api/answers.* pelmod/src/api/answer_basis.* pelmod/src/api/answer_cache.*"
  "42 api_routes  pelmod/src/api/devices/* pelmod/src/api/maps/* pelmod/src/api/events/*"
  "42 api_routes  pelmod/src/api/status/* pelmod/src/api/stream/* pelmod/src/api/ui/*"
  "50 server      pelmod/src/server/*"
  "60 desktop     desktop/*"
)
# Where a quoted include is looked up after the including file's own folder,
# as the compiler does.
roots="pelmo-core/src pelmod/src desktop"

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(find pelmo-core/src pelmod/src desktop -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
fi

# awk reads the layer table, then every file that an include can name, then
# the includes as file:line:text.
{
  printf 'layer %s\n' "${layers[@]}"
  find pelmo-core/src pelmod/src desktop -type f | sed 's/^/known /'
  grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "${files[@]}" | sed 's/^/include /' || true
  printf 'file %s\n' "${files[@]}"
} | awk -v roots="$roots" '
function place(path,   i) {
  for (i = 1; i <= rows; i++) if (path ~ pattern[i]) { rank = row_rank[i]; group = row_group[i]; return 1 }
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
function resolve(from, name,   dir, n, r, i, candidate) {
  dir = from; sub(/\/[^\/]*$/, "", dir)
  candidate = normal(dir "/" name)
  if (candidate in known) return candidate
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
  for (i = 4; i <= NF; i++) {
    p = $i; gsub(/\./, "\\.", p); gsub(/\*/, ".*", p)
    rows++; pattern[rows] = "^" p "$"; row_rank[rows] = $2; row_group[rows] = $3
  }
  next
}
$1 == "known" { known[$2] = 1; next }
$1 == "include" {
  line = substr($0, 9); split(line, f, ":")
  name = line; sub(/^[^"]*"/, "", name); sub(/".*$/, "", name)
  n_inc++; inc_file[n_inc] = f[1]; inc_line[n_inc] = f[2]; inc_name[n_inc] = name
  next
}
$1 == "file" { checked[$2] = 1; n_files++; next }
END {
  for (file in checked) if (!place(file)) { printf "%s: in no layer (scripts/check_layers.sh lists them)\n", file > "/dev/stderr"; refused = 1 }
  for (i = 1; i <= n_inc; i++) {
    if (!place(inc_file[i])) continue
    from_rank = rank; from_group = group
    target = resolve(inc_file[i], inc_name[i])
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

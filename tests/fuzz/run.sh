#!/usr/bin/env bash
# Builds every fuzz target with clang (libFuzzer, ASan, UBSan) and runs each
# for a bounded time, one after another, on its seeds and its kept corpus.
#   tests/fuzz/run.sh [seconds per target] [target...]    default 30, all targets
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-30}"
shift || true
out=build-fuzz
cmake -S tests/fuzz -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER="${CLANG_CXX:-clang++-19}" >/dev/null
cmake --build "$out" -j4
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
for target in "${targets[@]}"; do
  name="${target%_fuzz}"
  echo "== $target"
  mkdir -p "$out/corpus/$name" "$out/findings/$name"
  "$out/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/findings/$name/" \
    "$out/corpus/$name" "tests/fuzz/seeds/$name"
done

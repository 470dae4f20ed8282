#!/usr/bin/env bash
# Builds every fuzz target with clang (libFuzzer, ASan, UBSan) and runs each
# for a bounded time on its seeds and its kept corpus. The targets run side by
# side, one per core (PELMO_FUZZ_JOBS caps it), each into its own log, which is
# printed when it ends; any finding fails the run.
#   tests/fuzz/run.sh [seconds per target] [target...]    default 30, all targets
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/timed.sh
seconds="${1:-30}"
shift || true
out=build-fuzz
. scripts/compiler_cache.sh "$(pwd)"
cmake -S tests/fuzz -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER="${CLANG_CXX:-clang++-19}" "${compiler_cache[@]}" >/dev/null
timed "fuzz build" cmake --build "$out" -j"$(nproc)"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
jobs="${PELMO_FUZZ_JOBS:-$(nproc)}"
logs="$out/logs"
mkdir -p "$logs"

run_target() {
  local target="$1" name="${1%_fuzz}"
  mkdir -p "$out/corpus/$name" "$out/findings/$name"
  "$out/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/findings/$name/" \
    "$out/corpus/$name" "tests/fuzz/seeds/$name" >"$logs/$target.log" 2>&1
}

# Each finished target's log is printed whole, so the output stays readable.
declare -A running=()
failed=()
reap() {
  local pid status target
  wait -n -p pid && status=0 || status=$?
  for target in "${!running[@]}"; do
    [ "${running[$target]}" = "$pid" ] || continue
    echo "== $target"
    cat "$logs/$target.log"
    [ "$status" -eq 0 ] || failed+=("$target")
    unset 'running[$target]'
  done
}
run_all() {
  local target
  for target in "${targets[@]}"; do
    while [ ${#running[@]} -ge "$jobs" ]; do reap; done
    run_target "$target" &
    running[$target]=$!
  done
  while [ ${#running[@]} -gt 0 ]; do reap; done
}
timed "fuzz run" run_all
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs under $out/findings/)" >&2
  exit 1
fi

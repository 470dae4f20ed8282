#!/usr/bin/env bash
# Installs what is needed, builds, runs every test, and sums up what ran.
#   scripts/test.sh              the Release build in build/
#   scripts/test.sh --sanitize   AddressSanitizer and UBSan on a Debug build in build-asan/
#                                (the benchmarks are built by the Release run only)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/timed.sh
# The layer order first: it needs no build and refuses in a second.
bash scripts/check_layers.sh
bash scripts/setup.sh --tests

dir=build
# The test programs compile as unity builds: a clean build takes far less time.
options=(-DCMAKE_BUILD_TYPE=Release -DPELMO_DESKTOP=ON -DPELMO_TESTS=ON -DPELMO_BENCH=ON -DPELMO_UNITY=ON)
ui_options=()
case "${1:-}" in
  "") ;;
  --sanitize)
    dir=build-asan
    options=(-DPELMO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DPELMO_DESKTOP=ON -DPELMO_TESTS=ON -DPELMO_BENCH=OFF -DPELMO_UNITY=ON)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    # The browser tests that start no daemon test only the page's sources,
    # the same whichever build: the test command runs them.
    ui_options=(--daemon-only)
    ;;
  *) echo "usage: scripts/test.sh [--sanitize]" >&2; exit 2 ;;
esac

# The browser tests' tools come from npm's registry: fetched before the build,
# so that a registry out of reach is told at once, not after the C++ tests.
bash tests/ui/tools.sh "$dir"

timed "build ($dir)" bash scripts/build.sh --dir "$dir" "${options[@]}"

# The test steps, in order; the first that fails ends them. Two tests a
# core: many of them wait on timers, peers and child processes more than they
# compute (one a core left the Release run's two cores idle half the time).
# Each step keeps the record of its cases in $dir/test-record, which the
# summary at the end reads: the last run's only.
record="$(pwd)/$dir/test-record"
rm -rf "$record"
status=0
timed "ctest ($dir)" ctest --test-dir "$dir" --output-on-failure -j "$(($(nproc) * 2))" --timeout 300 \
  --output-junit "$record/ctest.xml" || status=$?
if [ "$status" -eq 0 ]; then
  timed "browser tests ($dir)" bash tests/ui/run.sh "${ui_options[@]}" "$dir" || status=$?
fi
# What ran, passed and skipped, and why, after a failure too; the status is
# the failed step's.
echo
node scripts/test_summary.js "$dir" || [ "$status" -ne 0 ] || status=1
exit "$status"

#!/usr/bin/env bash
# The browser page with 10,000 devices; see page_10k.js. Needs the daemon
# fixture (BUILD_DIR/tests/pelmo-testd, default build/), the UI test tools
# (bash tests/ui/run.sh installs them) and ICMP rights to ping loopback.
#   bash bench/ui/page_10k.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
[ -x "$build/tests/pelmo-testd" ] || { echo "bench: no daemon fixture in $build/tests; build first" >&2; exit 1; }
export PELMO_BUILD_DIR="$(cd "$build" && pwd)"
exec node "$root/bench/ui/page_10k.js"

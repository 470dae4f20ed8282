#!/usr/bin/env bash
# Installs the browser tests' tools into ui/node_modules exactly as the
# lockfile pins them, from npm's registry; none of them downloads a browser.
# Quick when they are there already. Where npm cannot fetch them, it says so
# in one line (npm's own output goes to build/ui-npm.log) and fails.
#   bash tests/ui/tools.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
[ "${build#/}" != "$build" ] || build="$PWD/$build"
cd "$root/ui"
pinned="$(node -p 'require("./package-lock.json").packages["node_modules/playwright-core"].version')"
installed="$(node -p 'require("./node_modules/playwright-core/package.json").version' 2>/dev/null || true)"
[ "$installed" != "$pinned" ] || exit 0
mkdir -p "$build"
log="$build/ui-npm.log"
if ! PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts >"$log" 2>&1; then
  # npm 9 writes "npm ERR! code ENOTFOUND", later ones "npm error code ENOTFOUND".
  code="$(sed -n 's/^npm \(ERR!\|error\) code \(.*\)$/\2/p' "$log" | head -n 1)"
  echo "ui tests: npm could not install playwright-core $pinned from $(npm config get registry)${code:+ ($code)}; the browser tests need that registry (npm's output: $log)" >&2
  exit 1
fi

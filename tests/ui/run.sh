#!/usr/bin/env bash
# The browser UI's tests: the page's decision functions under Node's own test
# runner, and the page in Debian's Chromium against the daemon fixture.
#   bash tests/ui/run.sh [BUILD_DIR]   (default build/; it must hold tests/pelmo-testd)
# Screenshots of what the browser tests check land in BUILD_DIR/ui-screenshots.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
[ -x "$build/tests/pelmo-testd" ] || { echo "ui tests: no daemon fixture in $build/tests; build first" >&2; exit 1; }
export PELMO_BUILD_DIR="$(cd "$build" && pwd)"
for tool in node npm sqlite3 "${PELMO_CHROMIUM:-/usr/bin/chromium}"; do
  command -v "$tool" >/dev/null 2>&1 || { echo "ui tests: $tool is missing" >&2; exit 1; }
done

# The test tools exactly as the lockfile pins them; none of them downloads a browser.
cd "$root/ui"
pinned="$(node -p 'require("./package-lock.json").packages["node_modules/playwright-core"].version')"
installed="$(node -p 'require("./node_modules/playwright-core/package.json").version' 2>/dev/null || true)"
if [ "$installed" != "$pinned" ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts
fi

cd "$root"
node --test tests/ui/*.test.js

#!/usr/bin/env bash
# The browser UI's tests: the page's decision functions under Node's own test
# runner, and the page in Debian's Chromium against the daemon fixture.
#   bash tests/ui/run.sh [--daemon-only] [BUILD_DIR]
#     BUILD_DIR       default build/; it must hold tests/pelmo-testd
#     --daemon-only   only the files that drive the daemon fixture: the others
#                     test the same page whichever build's daemon it is (the
#                     sanitizer run has them run once already)
# Screenshots of what the browser tests check land in BUILD_DIR/ui-screenshots.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
daemon_only=false
if [ "${1:-}" = --daemon-only ]; then
  daemon_only=true
  shift
fi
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

# The files that start no daemon fixture.
without_daemon=(tests/ui/logic.test.js tests/ui/script_interfaces.test.js tests/ui/shell_pages.test.js)
cd "$root"
files=()
for file in tests/ui/*.test.js; do
  if $daemon_only && [[ " ${without_daemon[*]} " == *" $file "* ]]; then continue; fi
  files+=("$file")
done
node --test "${files[@]}"

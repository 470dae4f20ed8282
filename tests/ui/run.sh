#!/usr/bin/env bash
# The browser UI's tests: the page's decision functions under Node's own test
# runner, and the page in Debian's Chromium against the daemon fixture.
#   bash tests/ui/run.sh [--daemon-only] [BUILD_DIR]
#     BUILD_DIR       default build/; it must hold tests/pelmo-testd
#     --daemon-only   only the files that drive the daemon fixture: the others
#                     test the same page whichever build's daemon it is (the
#                     sanitizer run has them run once already)
# Screenshots of what the browser tests check land in BUILD_DIR/ui-screenshots,
# the record of every test in BUILD_DIR/test-record/browser.jsonl
# (tests/ui/record.js).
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

bash "$root/tests/ui/tools.sh" "$PELMO_BUILD_DIR"

# The files that start no daemon fixture.
without_daemon=(tests/ui/logic.test.js tests/ui/script_interfaces.test.js tests/ui/shell_pages.test.js)
cd "$root"
files=()
for file in tests/ui/*.test.js; do
  if $daemon_only && [[ " ${without_daemon[*]} " == *" $file "* ]]; then continue; fi
  files+=("$file")
done
# Node's own report where it always goes (spec on a terminal, else TAP), and
# the record beside it.
human=tap
[ -t 1 ] && human=spec
mkdir -p "$PELMO_BUILD_DIR/test-record"
node --test --test-reporter="$human" --test-reporter-destination=stdout \
  --test-reporter="$root/tests/ui/record.js" --test-reporter-destination="$PELMO_BUILD_DIR/test-record/browser.jsonl" \
  "${files[@]}"

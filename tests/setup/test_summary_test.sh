#!/usr/bin/env bash
# The test command's summary (scripts/test_summary.js) on small records of the
# kinds a run leaves in BUILD_DIR/test-record (tests/setup/test_summary/):
# cases that skip for several reasons, nothing skipped, and failures of each
# kind, C++ and browser. The browser record is made for real: Node's test
# runner runs tests/setup/test_summary/browser_cases.js with the browser
# tests' reporter (tests/ui/record.js).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
fixtures="$root/tests/setup/test_summary"
skip=77
command -v node >/dev/null || { echo "skipped: node is missing (scripts/setup.sh --tests installs it)"; exit $skip; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A build folder $tmp/NAME whose record holds the C++ record of fixture CPP
# ("-": none) and the browser record of cases KIND ("-": none).
#   build NAME CPP KIND
build() {
  local dir="$tmp/$1"
  mkdir -p "$dir/test-record"
  [ "$2" = - ] || cp -r "$fixtures/$2/." "$dir/test-record/"
  if [ "$3" != - ]; then
    (cd "$root" && PELMO_SUMMARY_CASES="$3" node --test --test-reporter="$root/tests/ui/record.js" \
      --test-reporter-destination="$dir/test-record/browser.jsonl" tests/setup/test_summary/browser_cases.js) ||
      [ "$3" = failure ] || fail "the browser cases of kind $3 failed"
  fi
}

# The summary of build folder NAME is the text on standard input, and it is
# kept in the record.
#   expect NAME <<'TEXT'
expect() {
  local dir="$tmp/$1" want got
  want=$(sed "s|@RECORD@|$dir/test-record|")
  got=$(node "$root/scripts/test_summary.js" "$dir") || fail "the summary of $1 failed: $got"
  [ "$got" = "$want" ] || fail "the summary of $1 is not as it should be:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"
  [ "$(cat "$dir/test-record/summary.txt")" = "$got" ] || fail "summary.txt of $1 is not what was printed"
}

# Skips of each kind: a GoogleTest case's reason (one of two lines too, its
# place left out), a script test's last line, a browser case's, each with the
# cases it covers (one a line where a name holds a comma). Two programs'
# suites of one name (Tokens) both count; a record of a test that did not run
# (Gone) is no part of it.
build skips skips skips
expect skips <<'TEXT'
C++ tests: 10 cases ran (6 ctest tests): 5 passed, 0 failed, 5 skipped
  2 skipped: "this process may not act as user 65534: setgroups: Operation not permitted"
    Families/SocketOwner.AnotherUsersClientIsThatUser/IPv4,
    Families/SocketOwner.AnotherUsersClientIsThatUser/IPv6
  1 skipped: "apt-get takes its locks only as root"
    setup.apt_lock
  1 skipped: "in network namespace pelmo-<pid>-<n>: "first"\nsecond"
    SeriesFile.AReasonOfTwoLines
  1 skipped: "mounts cannot be made private: Invalid argument"
    SeriesFile.AFullDiskIsAnErrorAtOpenNotACrashLater
Browser tests: 6 cases ran: 3 passed, 0 failed, 3 skipped
  2 skipped: "network namespaces cannot be used here: Command failed: ip netns add pelmo-ui-<pid>-<n>: mount --make-shared /run/netns failed: Operation not permitted"
    browser_cases.js › a device goes down
    browser_cases.js › each size › at 800x500, the drawer open
  1 skipped: "the daemon has no POST /api/ack yet"
    browser_cases.js › the tray › acknowledges
The whole record: @RECORD@/ (ctest.xml, gtest/PROGRAM/NAME.xml for each ctest test, browser.jsonl, summary.txt)
TEXT

build passes passes passes
expect passes <<'TEXT'
C++ tests: 3 cases ran (2 ctest tests): 3 passed, 0 failed, nothing skipped
Browser tests: 6 cases ran: 6 passed, 0 failed, nothing skipped
The whole record: @RECORD@/ (ctest.xml, gtest/PROGRAM/NAME.xml for each ctest test, browser.jsonl, summary.txt)
TEXT

# The C++ tests fail: a case, a program that ended before it wrote its record
# (one of two suites of one name, Tunnel, too), one that failed after its
# cases passed (a leak found at its exit), a script; the browser tests did not run.
build failure failure -
expect failure <<'TEXT'
C++ tests: 9 cases ran (7 ctest tests): 4 passed, 5 failed, nothing skipped
  5 failed:
    DataLock (its program failed after its cases),
    SeriesFile (it ended before it wrote the record of its cases),
    Text.TrimRemovesEveryWhiteSpaceCharacter,
    Tunnel (it ended before it wrote the record of its cases), layers.hacking
Browser tests: not run (the C++ tests failed first)
The whole record: @RECORD@/ (ctest.xml, gtest/PROGRAM/NAME.xml for each ctest test, summary.txt)
TEXT

# The C++ tests pass, a browser case fails (and so its parent test).
build browser-failure passes failure
expect browser-failure <<'TEXT'
C++ tests: 3 cases ran (2 ctest tests): 3 passed, 0 failed, nothing skipped
Browser tests: 6 cases ran: 4 passed, 2 failed, nothing skipped
  2 failed:
    browser_cases.js › each size, browser_cases.js › each size › at 1920x1080
The whole record: @RECORD@/ (ctest.xml, gtest/PROGRAM/NAME.xml for each ctest test, browser.jsonl, summary.txt)
TEXT

# Nothing ran: the summary says so.
build none - -
expect none <<'TEXT'
C++ tests: not run
Browser tests: not run
The whole record: @RECORD@/ (summary.txt)
TEXT
echo "ok"

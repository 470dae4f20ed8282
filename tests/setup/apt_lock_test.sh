#!/usr/bin/env bash
# scripts/apt-install.sh while another apt-get holds the package lists' lock,
# as the daily update timer or PackageKit does on a fresh machine: it says
# what it waits for and goes on once the lock is free, and it gives up with
# apt's own message when the lock is still held after the package system's
# lock time. apt-get runs for real, but on package lists, a cache and a state
# of the test's own (APT_CONFIG) with no sources: nothing is fetched, and the
# machine's lists and cache stay as they are.
set -euo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/apt-install.sh"
skip=77
[ "$(id -u)" -eq 0 ] || { echo "skipped: apt-get takes its locks only as root"; exit $skip; }
command -v apt-get >/dev/null || { echo "skipped: no apt-get here"; exit $skip; }

tmp=$(mktemp -d)
holder=""
trap '[ -z "$holder" ] || kill "$holder" 2>/dev/null || true; wait; rm -rf "$tmp"' EXIT
mkdir -p "$tmp/lists/partial" "$tmp/cache/archives/partial" "$tmp/parts" "$tmp/state"
: >"$tmp/sources.list"
fail() { echo "FAIL: $*"; exit 1; }

# $1: the package system's lock time apt's configuration gives, in seconds.
# apt-get keeps root's rights (no _apt sandbox user: nothing is fetched), so
# that the test runs where root is the only user, in a user namespace too.
configure() {
  cat >"$tmp/apt.conf" <<CONF
Dir::State::Lists "$tmp/lists/";
Dir::State::extended_states "$tmp/state/extended_states";
Dir::Cache "$tmp/cache/";
Dir::Etc::SourceList "$tmp/sources.list";
Dir::Etc::SourceParts "$tmp/parts/";
DPkg::Lock::Timeout "$1";
APT::Sandbox::User "root";
CONF
}
export APT_CONFIG="$tmp/apt.conf"

# Another apt-get that holds the lists' lock for $1 seconds: apt runs an
# update's first hook with the lock taken.
hold_lists() {
  rm -f "$tmp/held"
  apt-get -o APT::Update::Pre-Invoke::="touch $tmp/held; sleep $1" update >/dev/null 2>&1 &
  holder=$!
  for _ in $(seq 200); do [ -e "$tmp/held" ] && return; sleep 0.05; done
  fail "the holding apt-get never took the lock"
}

# Runs the set-up for an installed package while another apt-get holds the
# lists' lock for $2 seconds, apt's configuration giving the package system's
# lock $1 seconds; sets status, out (all it wrote) and took (seconds).
install_while_held() {
  configure "$1"
  hold_lists "$2"
  local started=$SECONDS
  status=0
  out=$(bash "$script" bash 2>&1) || status=$?
  took=$((SECONDS - started))
}

# Held for a while: the set-up waits, says so once, then goes on.
install_while_held 120 4
[ "$status" -eq 0 ] || fail "a lock held for 4 s ended the set-up ($status): $out"
grep -qx "apt-install: waiting up to 1[12][0-9] s for $tmp/lists/lock, held by process $holder (apt-get)" <<<"$out" ||
  fail "no line says what is waited for: $out"
[ "$(grep -c '^apt-install: waiting' <<<"$out")" -eq 1 ] || fail "the waiting line came more than once: $out"
! grep -q "Could not get lock" <<<"$out" || fail "apt's refusal was shown though the wait went on: $out"
grep -q "bash is already the newest version" <<<"$out" || fail "the install step did not run: $out"
[ "$took" -ge 2 ] || fail "it did not wait for the lock"
wait "$holder" || true
holder=""

# Held past the time: it gives up with apt's own message and apt's status.
install_while_held 3 60
[ "$status" -eq 100 ] || fail "a lock held past the time gave status $status: $out"
grep -qxF "E: Could not get lock $tmp/lists/lock. It is held by process $holder (apt-get)" <<<"$out" ||
  fail "apt's message is missing: $out"
[ "$took" -ge 3 ] || fail "it gave up before the time"
[ "$took" -lt 30 ] || fail "it waited far past the time"
echo "ok"

#!/usr/bin/env bash
# Installs the named Debian packages with apt-get (run as root), leaving the
# machine's services as they are. Debian starts a package's service when it
# installs it (snmpd would take port 161, nginx port 80), so while apt-get
# runs, a policy-rc.d of ours refuses every start, stop and restart that the
# packages' scripts ask for; the services of packages upgraded on the way keep
# running as they were. It is made only where the machine has no policy-rc.d
# of its own, and taken away afterwards; one left behind by a killed run
# refuses nothing, since it refuses only while that run is alive. apt-get may
# not remove a package either.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "apt-install: run as root" >&2; exit 1; }
[ $# -gt 0 ] || exit 0

policy=/usr/sbin/policy-rc.d
marker="# Made by Pelmo's scripts/apt-install.sh while its apt-get runs."

# The start time of process $1 in clock ticks since boot, empty when it is
# gone: with the pid it names one process, also after the pid is used again.
started() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f20; }

ours() { [ -f "$policy" ] && grep -qxF "$marker" "$policy"; }

# Ours from a run that was killed goes first.
if ours; then
  read -r pid since < <(sed -n 's/^# Run: process \([0-9]*\), started at \([0-9]*\)\.$/\1 \2/p' "$policy") || true
  [ -n "${pid:-}" ] && [ "$(started "$pid")" = "${since:-}" ] || rm -f "$policy"
fi

made=false
if [ ! -e "$policy" ]; then
  since=$(started $$)
  tmp=$(mktemp "$policy.XXXXXX")
  cat >"$tmp" <<POLICY
#!/bin/sh
$marker
# It refuses every service action (101) while that run lives, and nothing after.
# Run: process $$, started at $since.
[ "\$(sed 's/.*) //' /proc/$$/stat 2>/dev/null | cut -d' ' -f20)" = "$since" ] && exit 101
exit 0
POLICY
  chmod 0755 "$tmp"
  # A link never replaces a policy that appeared meanwhile.
  if ln "$tmp" "$policy" 2>/dev/null; then made=true; fi
  rm -f "$tmp"
fi
if $made; then
  trap 'if ours; then rm -f "$policy"; fi' EXIT
  trap 'exit 130' INT TERM HUP
elif ! ours; then
  echo "apt-install: $policy is the machine's own; services start or not as it says"
fi

export DEBIAN_FRONTEND=noninteractive
# needrestart, where installed, would restart services after apt-get.
export NEEDRESTART_SUSPEND=1

# apt-get waits for the package system's lock as long as DPkg::Lock::Timeout
# says (600 s unless apt's configuration sets it), but not for the package
# lists' lock that `update` takes, nor for the downloads' lock: it fails at
# once while the daily update timer or PackageKit holds one. Both wait as
# long as the package system's lock does.
eval "$(apt-config shell lock_wait DPkg::Lock::Timeout)"
lock_wait=${lock_wait:-600}
apt_get() {
  local errors status held deadline=$((SECONDS + lock_wait)) waited=""
  errors=$(mktemp)
  while :; do
    status=0
    apt-get -o DPkg::Lock::Timeout="$lock_wait" "$@" 2>"$errors" || status=$?
    # "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 6617 (apt-get)"
    held=$(sed -n 's/^E: Could not get lock \(.*\)\. It is held by \(.*\)$/\1, held by \2/p' "$errors" | head -n 1)
    if [ "$status" -eq 0 ] || [ -z "$held" ] || [ "$SECONDS" -ge "$deadline" ]; then
      cat "$errors" >&2
      rm -f "$errors"
      return "$status"
    fi
    if [ "$waited" != "${held%%,*}" ]; then
      echo "apt-install: waiting up to $((deadline - SECONDS)) s for ${held}"
      waited=${held%%,*}
    fi
    sleep 2
  done
}
apt_get update
apt_get install -y --no-install-recommends --no-remove "$@"

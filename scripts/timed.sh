# Sourced by the test scripts: timed NAME COMMAND... runs the command and then
# prints how long it took and the processor time it used, so that a run's log
# shows where its time went and what fewer cores would make of it. It returns
# the command's status, and prints the time line whether the command failed or
# not; the command runs as the left side of `||`, so under `set -e` a function
# given as the command must return its failures itself.
timed() {
  local name="$1" start=$SECONDS cpu status=0
  shift
  cpu=$(children_cpu_seconds)
  "$@" || status=$?
  echo "time: $name took $((SECONDS - start)) s ($(($(children_cpu_seconds) - cpu)) s of CPU)"
  return "$status"
}

# The user and system time of this shell's finished children, in seconds.
children_cpu_seconds() {
  awk -v tick="$(getconf CLK_TCK)" '{ print int(($16 + $17) / tick) }' "/proc/$$/stat"
}

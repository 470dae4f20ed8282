# Sourced by the test scripts: timed NAME COMMAND... runs the command and then
# prints how long it took and the processor time it used, so that a run's log
# shows where its time went and what fewer cores would make of it.
timed() {
  local name="$1" start=$SECONDS cpu
  shift
  cpu=$(children_cpu_seconds)
  "$@"
  echo "time: $name took $((SECONDS - start)) s ($(($(children_cpu_seconds) - cpu)) s of CPU)"
}

# The user and system time of this shell's finished children, in seconds.
children_cpu_seconds() {
  awk -v tick="$(getconf CLK_TCK)" '{ print int(($16 + $17) / tick) }' "/proc/$$/stat"
}

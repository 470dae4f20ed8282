# Sourced by the test scripts: timed NAME COMMAND... runs the command and then
# prints how long it took, so that a run's log shows where its time went.
timed() {
  local name="$1" start=$SECONDS
  shift
  "$@"
  echo "time: $name took $((SECONDS - start)) s"
}

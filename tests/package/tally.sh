# The package tests run each scenario in mount and PID namespaces of its
# own; what it found comes back through WORKDIR/tally ("PASSED FAILED").
# Sourced by both sides.

# In a scenario: pass, check_failed and die count and print checks (PREFIX before
# each), and the counts are written to WORKDIR/tally however it ends.
tally_begin() {  # WORKDIR [PREFIX]
  TALLY_FILE=$1/tally TALLY_PREFIX=${2:-}
  passed=0
  failed=0
  trap 'echo "$passed $failed" >"$TALLY_FILE"' EXIT
}
pass() { passed=$((passed + 1)); echo "  ok   ${TALLY_PREFIX:-}$*"; }
check_failed() { failed=$((failed + 1)); echo "  FAIL ${TALLY_PREFIX:-}$*"; }
die() { check_failed "$*"; exit 1; }

# In a runner: runs the scenario COMMAND in fresh namespaces and adds its
# counts to passed and failed. A scenario that ended without its tally, or
# with a failing status and no failed check, counts as a failure named LABEL.
run_scenario() {  # WORKDIR LABEL COMMAND...
  local work=$1 label=$2 rc p f
  shift 2
  rm -f "$work/tally"
  set +e
  unshare --mount --pid --fork --kill-child -- "$@"
  rc=$?
  set -e
  if [ -f "$work/tally" ]; then
    read -r p f <"$work/tally"
    passed=$((passed + p))
    failed=$((failed + f))
  fi
  if [ $rc -ne 0 ] && [ ! -f "$work/tally" ]; then
    check_failed "$label ended early (status $rc)"
  elif [ $rc -ne 0 ] && [ "${f:-0}" -eq 0 ]; then
    check_failed "$label ended with status $rc"
  fi
}

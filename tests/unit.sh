#!/usr/bin/env bash
# Runs the unit tests of a build (ctest) and ends with their counts:
# "unit: P passed, F failed, S skipped", read from ctest's JUnit report.
#
#   tests/unit.sh [-j N] [-n NAME] BUILD_DIR
set -uo pipefail

jobs=2
name=unit
while getopts "j:n:" opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    n) name=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -ne 1 ]; then
  echo "usage: $0 [-j N] [-n NAME] BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd) || exit 1

report="$build/unit-results.xml"
rm -f "$report"
(cd "$build" && ctest --output-on-failure --no-tests=error -j "$jobs" --output-junit "$report")
rc=$?

# The counts are attributes of the report's <testsuite> element.
suite=$(tr '\n\t' '  ' <"$report" 2>/dev/null | grep -o '<testsuite [^>]*>' | head -n 1)
attr() {
  grep -oE "\b$1=\"[0-9]+\"" <<<"$suite" | tr -dc '0-9'
}
total=$(attr tests) failed=$(attr failures) skipped=$(attr skipped) disabled=$(attr disabled)
if [ -z "$total" ]; then
  echo "$name: no report from ctest ($report)"
  echo "$name: 0 passed, 1 failed"
  exit 1
fi
skipped=$((${skipped:-0} + ${disabled:-0}))
failed=${failed:-0}
passed=$((total - failed - skipped))
# ctest failing with every test passed (a crash, no tests found) is a failure too.
if [ $rc -ne 0 ] && [ "$failed" -eq 0 ]; then
  echo "$name: ctest ended with status $rc"
  failed=1
fi
echo "$name: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]

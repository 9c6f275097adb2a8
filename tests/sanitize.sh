#!/usr/bin/env bash
# Runs the unit tests and the system tests against a build made with
# -DTARNWICK_SANITIZE=ON (make sanitize). Every sanitizer report fails the
# run, also one from a process whose failure a test expected: ASan and LSan
# reports go to files under BUILD_DIR/sanitizer, which must stay empty, and
# the system tests' transcripts must show no finding and no status 86.
# PART runs only the unit or only the system tests. The last line counts the
# tests, each finding as one more failure: "sanitize: P passed, F failed, S
# skipped".
#
#   tests/sanitize.sh [-j N] BUILD_DIR [unit|system]
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=2
while getopts "j:" opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
part=${2:-all}
if [ $# -lt 1 ] || [ $# -gt 2 ] || ! [[ $part =~ ^(unit|system|all)$ ]]; then
  echo "usage: $0 [-j N] BUILD_DIR [unit|system]" >&2
  exit 2
fi
build=$(cd "$1" && pwd) || exit 1
if ! grep -q '^TARNWICK_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "$build is not a sanitizer build (cmake -DTARNWICK_SANITIZE=ON)" >&2
  exit 1
fi

reports="$build/sanitizer"
rm -rf "$reports"
mkdir -p "$reports"
# halt_on_error: the first finding ends the process; exitcode 86 stands out
# from the statuses the program itself uses. Leaks are findings too.
# verify_asan_link_order=0: tests that run a program under faketime preload
# its library ahead of the sanitizer runtime, which works but would refuse
# to start.
# intercept_tls_get_addr=0: the leak check at exit misreads the dynamic TLS
# of the gRPC module loaded at run time and crashes ("Tracer caught signal
# 11"); without the interception it scans static TLS only.
common="halt_on_error=1:exitcode=86:print_stacktrace=1"
export ASAN_OPTIONS="$common:detect_leaks=1:verify_asan_link_order=0:intercept_tls_get_addr=0:print_suppressions=0:log_path=$reports/asan:${ASAN_OPTIONS:-}"
# GCC's UBSan writes to standard error whatever log_path says when ASan is
# there too: its findings show as status 86 and in the transcripts below.
export UBSAN_OPTIONS="$common:${UBSAN_OPTIONS:-}"

status=0
passed=0 failed=0 skipped=0
# Runs a test runner and adds its counts.
counted() {
  local out p f s
  out=$(mktemp)
  "$@" 2>&1 | tee "$out"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  read -r p f s < <(bash "$root/scripts/phase.sh" counts "$out")
  rm -f "$out"
  passed=$((passed + ${p:-0})) failed=$((failed + ${f:-1})) skipped=$((skipped + ${s:-0}))
}
if [ "$part" != system ]; then
  counted bash "$root/tests/unit.sh" -j "$jobs" "$build"
fi
if [ "$part" != unit ]; then
  counted bash "$root/tests/system/run.sh" -b "$build" -j "$jobs"
fi

found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
  echo "sanitizer reports:" >&2
  for f in $found; do
    echo "---- $f" >&2
    head -n 60 "$f" >&2
    failed=$((failed + 1))
  done
  status=1
fi
# A finding on the standard error of a program a system test ran, also where
# the test accepted its failure.
pattern='runtime error:|ERROR: (AddressSanitizer|LeakSanitizer)|Sanitizer has encountered|^\$ .* -> 86$'
if [ "$part" != unit ]; then
  for f in $(grep -lE "$pattern" "$build"/systest/logs/*.log 2>/dev/null); do
    echo "---- sanitizer finding in $f" >&2
    grep -E -B2 -A20 "$pattern" "$f" | head -n 60 >&2
    failed=$((failed + 1))
    status=1
  done
fi
[ $status -eq 0 ] && echo "sanitize: tests clean under ASan and UBSan"
# Output that only a status shows (a runner that ended early) fails too.
[ $status -ne 0 ] && [ "$failed" -eq 0 ] && failed=1
echo "sanitize: $passed passed, $failed failed, $skipped skipped"
exit $status

#!/usr/bin/env bash
# Runs the unit tests and the system tests against a build made with
# -DTARNWICK_SANITIZE=ON (make sanitize). Every sanitizer report fails the
# run, also one from a process whose exit status a test expected to be
# non-zero anyway: reports go to files under BUILD_DIR/sanitizer, which must
# stay empty.
#
#   tests/sanitize.sh [-j N] BUILD_DIR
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
if [ $# -ne 1 ]; then
  echo "usage: $0 [-j N] BUILD_DIR" >&2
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
common="halt_on_error=1:exitcode=86:print_stacktrace=1"
# verify_asan_link_order=0: tests that run a program under faketime preload
# its library ahead of the sanitizer runtime, which works but would refuse
# to start.
export ASAN_OPTIONS="$common:detect_leaks=1:verify_asan_link_order=0:log_path=$reports/asan:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="$common:log_path=$reports/ubsan:${UBSAN_OPTIONS:-}"

status=0
(cd "$build" && ctest --output-on-failure -j "$jobs") || status=1
bash "$root/tests/system/run.sh" -b "$build" -j "$jobs" || status=1

found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
  echo "sanitizer reports:" >&2
  for f in $found; do
    echo "---- $f" >&2
    head -n 60 "$f" >&2
  done
  status=1
fi
[ $status -eq 0 ] && echo "sanitize: unit and system tests clean under ASan and UBSan"
exit $status

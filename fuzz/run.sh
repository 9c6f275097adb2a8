#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzz build, each for a fixed time, starting
# from the committed seeds (fuzz/corpus/<target>) plus what earlier runs in
# the same build directory found. Prints, per target, the executions (total
# and per second), the coverage (libFuzzer's cov and ft) and the corpus size;
# fails when any target finds a crash, a sanitizer report, a leak or a hang.
#
#   fuzz/run.sh [-b BUILD_DIR] [-t SECONDS] [-j JOBS] [TARGET...]
#
# A crashing input is kept as BUILD_DIR/fuzz-out/<target>/crash-*; replay it
# with BUILD_DIR/fuzz/<target>_fuzzer FILE.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build="$here/../build-fuzz"
seconds=180
jobs=1
while getopts "b:t:j:" opt; do
  case $opt in
    b) build=$OPTARG ;;
    t) seconds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
build=$(cd "$build" && pwd) || exit 1

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$build"/fuzz/*_fuzzer; do
    [ -x "$bin" ] && targets+=("$(basename "$bin" _fuzzer)")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $build/fuzz; build them first (make fuzz-build)" >&2
  exit 1
fi

out="$build/fuzz-out"
mkdir -p "$out"

# Sanitizer findings end the run as crashes; a slow input (10 s) is a hang.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"
if [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
fi

run_one() {
  local t=$1 bin="$build/fuzz/${1}_fuzzer" dir="$out/$1"
  mkdir -p "$dir/corpus"
  if [ ! -x "$bin" ]; then
    echo "FAIL $t: no fuzzer at $bin" >"$dir/result"
    return
  fi
  if [ ! -d "$here/corpus/$t" ]; then
    echo "FAIL $t: no seed corpus at fuzz/corpus/$t" >"$dir/result"
    return
  fi
  local extra=()
  case $t in
    # The environment keeps every string setenv was given: libFuzzer would
    # take each as a leak and stop for a full leak check on every input.
    osrelease) extra=(-detect_leaks=0) ;;
  esac
  # stdout and stderr of the target are discarded (help texts, records);
  # libFuzzer and the sanitizers report on a copy of stderr.
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$dir/" "${extra[@]}" \
    "$dir/corpus" "$here/corpus/$t" >"$dir/log" 2>&1
  local rc=$?
  local done_line execs rate cov ft units
  done_line=$(grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE|INITED)' "$dir/log" | tail -n 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log")
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  units=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$done_line")
  if [ $rc -eq 0 ]; then
    printf 'PASS %-10s %10s execs %7s/s  cov %5s  ft %6s  corpus %5s\n' \
      "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${units:-?}" >"$dir/result"
  else
    {
      printf 'FAIL %-10s status %s after %s execs; log %s\n' "$t" "$rc" "${execs:-?}" "$dir/log"
      grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|.*deadly signal|.*Test unit written)' "$dir/log" | head -n 8
    } >"$dir/result"
  fi
}
export -f run_one
export build out here seconds

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {}

failed=0
for t in "${targets[@]}"; do
  cat "$out/$t/result"
  grep -q '^PASS' "$out/$t/result" || failed=$((failed + 1))
done
echo "fuzz: $((${#targets[@]} - failed)) passed, $failed failed (${#targets[@]} targets, ${seconds} s each)"
[ "$failed" -eq 0 ]

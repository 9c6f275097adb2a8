#!/usr/bin/env bash
# Measures what Runner::Run costs when a child's output passes through the
# program: the child writing SIZE bytes straight into a pipe, against the
# same child started by shell_passthrough (Run) writing into the same kind of
# pipe. Reports wall time and peak RSS (GNU time -v) per way, best of RUNS.
#
#   bench/shell/passthrough.sh BUILD_DIR [SIZE_BYTES] [RUNS]
set -euo pipefail

build=${1:?usage: passthrough.sh BUILD_DIR [SIZE_BYTES] [RUNS]}
size=${2:-1073741824}
runs=${3:-3}
bin="$build/bench/shell/shell_passthrough"
[ -x "$bin" ] || { echo "no $bin; configure with -DTARNWICK_BENCHMARKS=ON and build shell_passthrough" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
child="head -c $size /dev/zero"

# measure NAME CMD...: runs CMD with its stdout piped to `cat >/dev/null`;
# prints "seconds kib" of the best run (lowest wall time).
measure() {
  local best_s="" best_kb="" i s kb
  for i in $(seq 1 "$runs"); do
    /usr/bin/time -v -o "$tmp/t" "$@" | cat >/dev/null
    s=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,a,":"); t=0; for(j=1;j<=n;j++) t=t*60+a[j]; print t}' "$tmp/t")
    kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$tmp/t")
    if [ -z "$best_s" ] || awk -v a="$s" -v b="$best_s" 'BEGIN{exit !(a<b)}'; then
      best_s=$s
      best_kb=$kb
    fi
  done
  echo "$best_s $best_kb"
}

read -r direct_s direct_kb < <(measure $child)
read -r run_s run_kb < <(measure "$bin" "$child")
# Peak RSS of the runner alone, independent of the size: a small transfer.
read -r _ small_kb < <(measure "$bin" "head -c 1048576 /dev/zero")

printf 'bytes: %s, best of %s runs\n' "$size" "$runs"
printf '%-32s %8ss  peak RSS %7s KiB\n' "child -> pipe" "$direct_s" "$direct_kb"
printf '%-32s %8ss  peak RSS %7s KiB\n' "child -> Run -> pipe" "$run_s" "$run_kb"
printf '%-32s %8s   peak RSS %7s KiB\n' "child -> Run -> pipe (1 MiB)" "" "$small_kb"
awk -v a="$run_s" -v b="$direct_s" 'BEGIN { if (b > 0) printf "ratio Run/direct: %.2fx\n", a / b }'

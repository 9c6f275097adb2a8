#!/usr/bin/env bash
# Measures what Runner::Run costs when a child's output passes through the
# program: the child writing SIZE bytes straight into a pipe read by `cat`,
# against the same child started by shell_passthrough (Run) whose output
# goes into the same kind of pipe. Wall time, CPU time (user+sys of the
# measured process and its children) and peak RSS come from GNU time -v;
# the run with the lowest wall time of RUNS is kept, as the machine may be
# shared. Two children: `head` (4 KiB writes, the worst case for a pass-
# through, one extra system call per write) and `dd bs=64K`.
#
#   bench/shell/passthrough.sh BUILD_DIR [SIZE_BYTES] [RUNS]
set -euo pipefail

build=${1:?usage: passthrough.sh BUILD_DIR [SIZE_BYTES] [RUNS]}
size=${2:-1073741824}
runs=${3:-5}
bin="$build/bench/shell/shell_passthrough"
[ -x "$bin" ] || { echo "no $bin; configure with -DTARNWICK_BENCHMARKS=ON and build shell_passthrough" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# measure CMD...: runs CMD with its stdout piped to `cat >/dev/null`; prints
# "wall cpu kib" of the run with the lowest wall time.
measure() {
  local best="" wall cpu kb
  for _ in $(seq 1 "$runs"); do
    /usr/bin/time -v -o "$tmp/t" "$@" | cat >/dev/null
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,a,":"); t=0; for(j=1;j<=n;j++) t=t*60+a[j]; print t}' "$tmp/t")
    cpu=$(awk -F': ' '/User time/ {u=$2} /System time/ {s=$2} END {printf "%.2f", u+s}' "$tmp/t")
    kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$tmp/t")
    if [ -z "$best" ] || awk -v a="$wall" -v b="${best%% *}" 'BEGIN{exit !(a<b)}'; then
      best="$wall $cpu $kb"
    fi
  done
  echo "$best"
}

printf 'bytes: %s, best of %s runs, load: %s\n' "$size" "$runs" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %8s %8s %12s\n' "" "wall s" "cpu s" "peak RSS KiB"
for child in "head -c $size /dev/zero" "dd if=/dev/zero bs=65536 count=$((size / 65536)) status=none"; do
  read -r dw dc dk < <(measure $child)
  read -r rw rc rk < <(measure "$bin" "$child")
  printf '%s\n' "$child"
  printf '  %-32s %8s %8s %12s\n' "child -> pipe" "$dw" "$dc" "$dk"
  printf '  %-32s %8s %8s %12s\n' "child -> Run -> pipe" "$rw" "$rc" "$rk"
  awk -v a="$rw" -v b="$dw" 'BEGIN { if (b > 0) printf "  wall ratio Run/direct: %.2fx\n", a / b }'
done
# Peak RSS of the runner does not grow with the amount passed through.
read -r _ _ small_kb < <(measure "$bin" "head -c 1048576 /dev/zero")
printf 'peak RSS of Run passing 1 MiB: %s KiB\n' "$small_kb"

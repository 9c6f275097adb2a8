#!/usr/bin/env bash
# The real agent against a real Puppet server: Debian's puppet-agent laid out
# as the program expects it, and Debian's puppetserver with its own CA, in a
# throw-away Debian 12 root (prepare.sh). scenarios.sh runs in fresh network,
# mount, UTS, IPC and PID namespaces: it starts the server once and runs
# every scenario against it, each on a fresh overlay of the root as the
# managed host, with the stand-in API, log collector and exporter of the
# system tests.
#
#   tests/realagent/run.sh [-b BUILD_DIR] [-o RESULTS] -p PROGRAM [SCENARIO...]
#
# RESULTS (BUILD_DIR/realagent) receives the log, the server's log and the
# scratch mounts; runs with different ones may go on at once.
# PROGRAM runs inside the root, so it must be statically linked (the
# release executable); any other (the sanitizer build) skips the suite.
# The last line counts the scenarios: "realagent: P passed, F failed, S skipped".
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build"
program=
results=
while getopts "b:o:p:" opt; do
  case $opt in
    b) build=$(cd "$OPTARG" && pwd) ;;
    o) results=$(realpath -m "$OPTARG") ;;
    p) program=$(realpath "$OPTARG") ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))

skip_all() {
  echo "SKIP: $*"
  echo "realagent: 0 passed, 0 failed, 1 skipped"
  exit 0
}
if [ "$(id -u)" -ne 0 ]; then
  echo "realagent: needs root (namespaces, mounts, chroot)" >&2
  exit 1
fi
[ -n "$program" ] && [ -x "$program" ] || { echo "usage: $0 [-b BUILD_DIR] -p PROGRAM" >&2; exit 2; }
file -L "$program" | grep -qE 'statically linked|static-pie linked' ||
  skip_all "$program is not statically linked: it cannot run inside the root"

results=${results:-$build/realagent}
rm -rf "$results"
mkdir -p "$results/mnt"
started=$SECONDS
if ! bash "$here/prepare.sh" "$results/tarball" >"$results/prepare.log" 2>&1; then
  tail -n 40 "$results/prepare.log"
  echo "realagent: 0 passed, 1 failed, 0 skipped"
  exit 1
fi
echo "realagent: root ready in $((SECONDS - started)) s: $(cat "$results/tarball")"

source "$root/tests/system/launch.sh"
sandbox_env "$root" "$build" "$program" "$results/mnt"
export TW_REALAGENT=$here TW_RESULTS=$results
mounts_before=$(wc -l </proc/self/mountinfo)
# How the scenarios ended is read from the log, not from the pipeline.
timeout -k 5 1200 "${TW_NAMESPACES[@]}" \
  bash "$here/scenarios.sh" "$(cat "$results/tarball")" "$@" </dev/null 2>&1 |
  tee "$results/log" | grep -E '^((PASS|FAIL) [a-z_]+ \(|SKIP |  - |server: |root: |setup: |== all)' || true
passed=$(grep -cE '^PASS [a-z_]+ \(' "$results/log")
failed=$(grep -cE '^FAIL [a-z_]+ \(' "$results/log")
skipped=0
grep -q '^== all scenarios ran' "$results/log" || {
  echo "FAIL the scenarios did not all run (log: $results/log)"
  tail -n 40 "$results/log"
  failed=$((failed + 1))
}
for f in $(grep -E '^FAIL [a-z_]+ \(' "$results/log" | cut -d' ' -f2); do
  echo "---- $f"
  sed -n "/^== scenario $f\$/,/^== end $f\$/p" "$results/log" | tail -n 40
done
if [ "$mounts_before" != "$(wc -l </proc/self/mountinfo)" ]; then
  echo "host mount table changed" >&2
  failed=$((failed + 1))
fi
sandbox_leftovers "$results" || failed=$((failed + 1))
echo "realagent: $passed passed, $failed failed, $skipped skipped ($((SECONDS - started)) s)"
[ "$failed" -eq 0 ]

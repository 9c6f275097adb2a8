#!/usr/bin/env bash
# System tests: each test runs the real tarnwick-cli inside fresh network,
# mount, UTS and PID namespaces, with fixtures laid over the fixed paths the
# program reads. The host is never touched.
#
#   tests/system/run.sh [-j N] [-b BUILD_DIR] [-p PROGRAM] [PATTERN...]
#
# PATTERN selects suites (file names under suites/) or suite:test names.
# PROGRAM is the tarnwick-cli under test (a release executable, say); the
# stand-ins come from BUILD_DIR either way.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build"
jobs=2
program=
while getopts "j:b:p:" opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    b) build=$(cd "$OPTARG" && pwd) ;;
    p) program=$(realpath "$OPTARG") ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))

if [ "$(id -u)" -ne 0 ]; then
  echo "system tests need root (namespaces, mounts)" >&2
  exit 1
fi
source "$here/launch.sh"
results="$build/systest"
if [ ! -x "${program:-$build/src/cmd/tarnwick-cli}" ]; then
  echo "no binary at ${program:-$build/src/cmd/tarnwick-cli}; build first" >&2
  exit 1
fi
rm -rf "$results"
mkdir -p "$results/logs"
sandbox_env "$root" "$build" "${program:-$build/src/cmd/tarnwick-cli}" "$results/mnt"

# Collect suite:test names. A pattern that selects nothing is a mistake (a
# renamed test, a typo): it fails the run rather than passing with less.
tests=()
declare -A selected=()
for suite in "$here"/suites/*.sh; do
  name=$(basename "$suite" .sh)
  for t in $(grep -oE '^test_[A-Za-z0-9_]+' "$suite"); do
    id="$name:${t#test_}"
    if [ $# -gt 0 ]; then
      keep=0
      for p in "$@"; do
        # shellcheck disable=SC2254 # PATTERN is a glob on purpose
        case "$id" in $p | $p:*) keep=1; selected[$p]=1 ;; esac
      done
      [ $keep = 1 ] || continue
    fi
    tests+=("$id")
  done
done
unmatched=0
for p in "$@"; do
  if [ -z "${selected[$p]:-}" ]; then
    echo "no test matches \"$p\"" >&2
    unmatched=1
  fi
done
[ $unmatched = 0 ] || exit 1

# A suite may need what only the host can make (a Debian root from the
# network, say): its script under prepare/ runs here, outside the sandboxes,
# once per run, and leaves what it made under $TW_PREPARED/SUITE. A failed
# preparation fails the run; the suite's tests then fail on what is missing.
export TW_PREPARED="$results/prepared"
prepare_failed=0
for suite in $(printf '%s\n' "${tests[@]}" | cut -d: -f1 | sort -u); do
  [ -f "$here/prepare/$suite.sh" ] || continue
  mkdir -p "$TW_PREPARED/$suite"
  if ! bash "$here/prepare/$suite.sh" "$TW_PREPARED/$suite" >"$results/logs/$suite.prepare.log" 2>&1; then
    echo "FAIL $suite (preparation)"
    tail -n 40 "$results/logs/$suite.prepare.log"
    prepare_failed=$((prepare_failed + 1))
  fi
done

mounts_before=$(wc -l < /proc/self/mountinfo)

run_one() {
  local id=$1 log="$results/logs/${1/:/.}.log"
  local rc=0
  # Under xargs: the array does not travel in the environment.
  source "$TW_SYSTEST/launch.sh"
  timeout -k 5 300 "${TW_NAMESPACES[@]}" \
    bash "$TW_SYSTEST/sandbox.sh" "$id" </dev/null >"$log" 2>&1 || rc=$?
  case $rc in
    0) echo "PASS $id" ;;
    77) echo "SKIP $id: $(sed -n 's/^SKIP: //p' "$log" | tail -n 1)" ;;
    *) echo "FAIL $id" ;;
  esac
}
export -f run_one
export results

printf '%s\n' "${tests[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} | tee "$results/summary"

passed=$(grep -c '^PASS' "$results/summary")
failed=$(($(grep -c '^FAIL' "$results/summary") + prepare_failed))
skipped=$(grep -c '^SKIP' "$results/summary")
for f in $(grep '^FAIL' "$results/summary" | cut -d' ' -f2); do
  echo "---- $f"
  tail -n 40 "$results/logs/${f/:/.}.log"
done

mounts_after=$(wc -l < /proc/self/mountinfo)
if [ "$mounts_before" != "$mounts_after" ]; then
  echo "host mount table changed: $mounts_before -> $mounts_after lines" >&2
  failed=$((failed + 1))
fi
# Anything still running from this run's sandboxes: the program, or a
# stand-in whose arguments name this run's scratch area.
sandbox_leftovers "$results" "$TW_BIN" || failed=$((failed + 1))

echo "system: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]

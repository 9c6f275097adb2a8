#!/usr/bin/env bash
# The program's own cost around an agent run, measured in a sandbox.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
# TW_PROGRAM: another tarnwick-cli to measure (a release executable, say).
export TW_BIN="${TW_PROGRAM:-$build/src/cmd/tarnwick-cli}" TW_BUILD="$build" TW_ROOT="$root"
export TW_SYSTEST="$root/tests/system" TW_SUITES="$root/bench/sandbox"
export TW_MNT="$build/bench-mnt" RUNS=${RUNS:-200}
mkdir -p "$TW_MNT"
unshare --net --mount --uts --ipc --pid --mount-proc --fork --kill-child -- \
  bash "$TW_SYSTEST/sandbox.sh" overhead:openvox_overhead </dev/null | grep -v '^=='

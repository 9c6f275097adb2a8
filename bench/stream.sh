#!/usr/bin/env bash
# Throughput and memory of a remote-logged run, measured in a sandbox
# against the stand-in collector.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
# TW_PROGRAM: another tarnwick-cli to measure (a release executable, say).
export TW_BIN="${TW_PROGRAM:-$build/src/cmd/tarnwick-cli}" TW_BUILD="$build" TW_ROOT="$root"
export TW_SYSTEST="$root/tests/system" TW_SUITES="$root/bench/sandbox"
export TW_MNT="$build/bench-mnt"
mkdir -p "$TW_MNT"
unshare --net --mount --uts --ipc --pid --mount-proc --fork --kill-child -- \
  bash "$TW_SYSTEST/sandbox.sh" stream:stream_throughput </dev/null | grep -v '^=='

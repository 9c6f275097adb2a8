#!/usr/bin/env bash
# Throughput and memory of a remote-logged run, measured in a sandbox
# against the stand-in collector.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
export TW_BIN="$build/src/cmd/tarnwick-cli" TW_BUILD="$build" TW_ROOT="$root"
export TW_SYSTEST="$root/tests/system" TW_SUITES="$root/bench/sandbox"
export TW_MNT="$build/bench-mnt"
mkdir -p "$TW_MNT"
unshare --net --mount --uts --ipc --pid --mount-proc --fork --kill-child -- \
  bash "$TW_SYSTEST/sandbox.sh" stream:stream_throughput </dev/null | grep -v '^=='

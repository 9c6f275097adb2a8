#!/usr/bin/env bash
# Throughput and memory of a remote-logged run, measured in a sandbox
# against the stand-in collector.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
# TW_PROGRAM: another tarnwick-cli to measure (a release executable, say).
source "$root/tests/system/launch.sh"
sandbox_env "$root" "$build" "${TW_PROGRAM:-$build/src/cmd/tarnwick-cli}" "$build/bench-mnt"
export TW_SUITES="$root/bench/sandbox"
sandbox_test stream:stream_throughput | grep -v '^=='

#!/usr/bin/env bash
# The program's own cost around an agent run, measured in a sandbox.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
# TW_PROGRAM: another tarnwick-cli to measure (a release executable, say).
source "$root/tests/system/launch.sh"
sandbox_env "$root" "$build" "${TW_PROGRAM:-$build/src/cmd/tarnwick-cli}" "$build/bench-mnt"
export TW_SUITES="$root/bench/sandbox"
export RUNS=${RUNS:-200}
sandbox_test overhead:openvox_overhead | grep -v '^=='

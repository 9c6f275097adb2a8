#!/usr/bin/env bash
# The program's own cost around an agent run, measured in a sandbox.
#
#   bench/overhead.sh [BUILD]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
export RUNS=${RUNS:-200}
bench_sandbox_test overhead:openvox_overhead "${1:-}"

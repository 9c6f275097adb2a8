#!/usr/bin/env bash
# Throughput and memory of a remote-logged run, measured in a sandbox
# against the stand-in collector.
#
#   bench/stream.sh [BUILD]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_sandbox_test stream:stream_throughput "${1:-}"

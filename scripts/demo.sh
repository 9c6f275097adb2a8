#!/usr/bin/env bash
# Shows what tarnwick-cli does, run for real inside a throw-away sandbox.
set -euo pipefail
build=${1:-build}
"$build/src/cmd/tarnwick-cli" --version

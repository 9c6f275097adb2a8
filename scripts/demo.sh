#!/usr/bin/env bash
# Shows tarnwick-cli at work: run-openvox end to end inside a throw-away
# sandbox (fresh namespaces, overlays over /etc, /opt, /var), so the host is
# never touched. Needs root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
export TW_BIN="$build/src/cmd/tarnwick-cli" TW_BUILD="$build" TW_ROOT="$root"
export TW_SYSTEST="$root/tests/system" TW_SUITES="$root/scripts/demo"
export TW_MNT="$build/demo-mnt"
mkdir -p "$TW_MNT"
exec unshare --net --mount --uts --ipc --pid --mount-proc --fork --kill-child -- \
  bash "$TW_SYSTEST/sandbox.sh" demo:main </dev/null

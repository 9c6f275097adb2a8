#!/usr/bin/env bash
# Whole-process figures: start-up of `tarnwick-cli --version` against
# /bin/true, and an open-source agent-mode run against running its stand-in
# agent directly. Run as root (the run is sandboxed in namespaces).
set -euo pipefail
build=${1:-build}
# TW_PROGRAM: another tarnwick-cli to measure (a release executable, say).
bin=${TW_PROGRAM:-$(cd "$build" && pwd)/src/cmd/tarnwick-cli}
runs=${RUNS:-300}

echo "== start-up: tarnwick-cli --version vs /bin/true ($runs runs each)"
hyperfine -N --warmup 20 --runs "$runs" --export-json /tmp/tw-startup.json \
  "$bin --version" /bin/true >/dev/null
python3 - /tmp/tw-startup.json <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
tw, true = r[0]["median"], r[1]["median"]
print(f"tarnwick-cli --version  median {tw*1000:.2f} ms")
print(f"/bin/true               median {true*1000:.2f} ms")
print(f"ratio                   {tw/true:.2f}x")
PY
/usr/bin/time -f "peak RSS of --version: %M KiB" "$bin" --version >/dev/null

#!/usr/bin/env bash
# All benchmark figures: micro-benchmarks (Google Benchmark) and whole-process
# measurements. Run as root after a build with benchmarks on (the default).
# TW_PROGRAM names another tarnwick-cli for the whole-process figures (the
# release executable: TW_PROGRAM=build-release/x86_64/root/usr/sbin/tarnwick-cli).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)

echo "### splitter"
"$build/bench/shell/shell_bench" --benchmark_min_time=0.2
echo "### kernel versions; processes running replaced libraries (2,000 of 300 mappings)"
"$build/bench/system/system_bench" --benchmark_min_time=0.2
echo "### connectivity probe (three loopback hosts)"
"$build/bench/checkconnectivity/checkconnectivity_bench" --benchmark_min_time=0.2
echo "### remote-logged run: hand-over without a collector"
"$build/bench/halvet/halvet_bench" --benchmark_min_time=0.2
echo "### remote-logged run: streaming to the stand-in collector"
bash "$here/stream.sh" "$build"
echo "### start-up"
bash "$here/startup.sh" "$build"
echo "### run-openvox overhead"
bash "$here/overhead.sh" "$build"
echo "### Run pass-through (1 GiB)"
bash "$here/shell/passthrough.sh" "$build"

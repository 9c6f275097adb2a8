# Sourced by the whole-process benchmarks that measure in a sandbox.

# bench_sandbox_test SUITE:TEST [BUILD]: runs that test of bench/sandbox/ in
# a sandbox of its own against BUILD's program (build/ by default), or
# TW_PROGRAM: another tarnwick-cli to measure (a release executable, say).
# The sandbox's own "==" lines are left out.
bench_sandbox_test() {
  local root build
  root=$(cd "${BASH_SOURCE[0]%/*}/.." && pwd)
  build=$(cd "${2:-$root/build}" && pwd)
  source "$root/tests/system/launch.sh"
  sandbox_env "$root" "$build" "${TW_PROGRAM:-$build/src/cmd/tarnwick-cli}" "$build/bench-mnt"
  export TW_SUITES="$root/bench/sandbox"
  sandbox_test "$1" | grep -v '^=='
}

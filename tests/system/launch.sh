# The one way to start a sandbox (sourced by the system tests' runner, the
# demo, the benchmarks and the real-agent suite): fresh network, mount, UTS,
# IPC and PID namespaces, whose processes all end with the first one.
TW_NAMESPACES=(unshare --net --mount --uts --ipc --pid --mount-proc --fork --kill-child --)

# sandbox_env ROOT BUILD PROGRAM MNT: what sandbox.sh and lib.sh read, with
# MNT (made here) the scratch area for the sandboxes' mounts.
sandbox_env() {
  export TW_ROOT=$1 TW_BUILD=$2 TW_BIN=$3 TW_MNT=$4
  export TW_SYSTEST="$1/tests/system"
  mkdir -p "$TW_MNT"
}

# sandbox_test SUITE:TEST: runs that test in a sandbox of its own (suites
# from TW_SUITES, the system tests' by default).
sandbox_test() {
  "${TW_NAMESPACES[@]}" bash "$TW_SYSTEST/sandbox.sh" "$1" </dev/null
}

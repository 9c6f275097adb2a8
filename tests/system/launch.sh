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

# sandbox_leftovers SCRATCH [EXE]: fails, naming them on standard error, when
# processes of a finished run still live on the host: any whose arguments
# name SCRATCH (a stand-in started with a path under it), and with EXE any
# running that executable (the command lines that started the run may name
# the program too, so its arguments do not tell).
sandbox_leftovers() {
  local left p
  left=$(
    pgrep -f "$1/" || true
    if [ -n "${2:-}" ]; then
      for p in /proc/[0-9]*; do
        [ "$(readlink "$p/exe" 2>/dev/null)" != "$2" ] || echo "${p#/proc/}"
      done
    fi
  )
  [ -n "$left" ] || return 0
  echo "processes left behind on the host:" >&2
  for p in $left; do ps -o pid=,args= -p "$p" >&2 || true; done
  return 1
}

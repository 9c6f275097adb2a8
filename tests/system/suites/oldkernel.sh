# The program on the oldest kernel of the fleet (4.18): it runs under
# standins/oldkernel, which answers ENOSYS to every system call added since
# (pidfd_open, close_range, clone3, faccessat2, ...), for the program and
# every process it starts. The scenarios and their checks are those of the
# runopenvox, faults and systemupdate suites, run unchanged under the filter.

OLDKERNEL="$TW_BUILD/tests/oldkernel"

# ok_filtered [OPTION...]: from now on TW_BIN starts the program under the
# filter with OPTIONs (same process: the wrapper and the stand-in exec it).
ok_filtered() {
  [ -x "$OLDKERNEL" ] || fail "no oldkernel at $OLDKERNEL; build target oldkernel"
  printf '#!/bin/sh\nexec "%s" %s "%s" "$@"\n' "$OLDKERNEL" "$*" "$TW_BIN" > "$S/tarnwick-cli"
  chmod 0755 "$S/tarnwick-cli"
  TW_BIN="$S/tarnwick-cli"
}

# ok_scenario SUITE TEST [OPTION...]: TEST of SUITE with the program under
# the filter (with OPTIONs).
ok_scenario() {
  # shellcheck disable=SC1090 # the scenario's suite is an argument
  source "$TW_SYSTEST/suites/$1.sh"
  ok_filtered "${@:3}"
  "test_$2"
}

# A program printing what each system call numbered in its arguments answers
# (numbers since 5.1 are the same on every architecture): "ENOSYS", or
# "present" for any other outcome. Every argument is -1 or 0, so no call can
# do anything.
OK_SYSCALLS='import ctypes, errno, sys
libc = ctypes.CDLL(None, use_errno=True)
for nr in map(int, sys.argv[1:]):
    ctypes.set_errno(0)
    r = libc.syscall(nr, -1, 0, 0, 0, 0)
    gone = r == -1 and ctypes.get_errno() == errno.ENOSYS
    print(nr, "ENOSYS" if gone else "present")'

# ---- the filter ----------------------------------------------------------------------

# pidfd_open and the other calls newer than 4.18 answer ENOSYS under the
# filter and nowhere else; what 4.18 has (getrandom) still works.
test_filter_answers_enosys_to_newer_calls() {
  [ -x "$OLDKERNEL" ] || fail "no oldkernel at $OLDKERNEL; build target oldkernel"
  local pidfd='import os
try:
    os.close(os.pidfd_open(os.getpid())); print("pidfd_open works")
except OSError as e:
    print("pidfd_open:", e.strerror)
print("getrandom:", len(os.getrandom(16)))'
  run_program "pidfd_open probe" /usr/bin/python3 -c "$pidfd"
  expect_eq "$OUT" "pidfd_open works
getrandom: 16"
  run_program "pidfd_open probe under the filter" "$OLDKERNEL" /usr/bin/python3 -c "$pidfd"
  expect_status 0
  expect_eq "$OUT" "pidfd_open: Function not implemented
getrandom: 16"

  # pidfd_send_signal, io_uring_setup, pidfd_open, clone3, close_range,
  # openat2, pidfd_getfd, faccessat2, epoll_pwait2, process_mrelease,
  # futex_waitv, cachestat, fchmodat2: all present on this machine's kernel.
  local calls="424 425 434 435 436 437 438 439 441 448 449 451 452"
  run_program "system calls" /usr/bin/python3 -c "$OK_SYSCALLS" $calls
  expect_eq "$(grep -c ' present$' <<<"$OUT")" "$(wc -w <<<"$calls")" "calls present"
  run_program "system calls under the filter" "$OLDKERNEL" /usr/bin/python3 -c "$OK_SYSCALLS" $calls
  expect_status 0
  expect_eq "$(grep -c ' ENOSYS$' <<<"$OUT")" "$(wc -w <<<"$calls")" "calls refused: $OUT"

  # The filter is passed on to what the command starts.
  run_program "a grandchild under the filter" "$OLDKERNEL" /bin/sh -c \
    "/usr/bin/python3 -c '$pidfd'"
  expect_match "$OUT" '^pidfd_open: Function not implemented$'
  run_program "no command" "$OLDKERNEL"
  expect_status 2
}

# ---- the runner without pidfd_open or close_range -------------------------------------

# The runner's own tests (the child's end seen while a background process
# holds its output, signals passed on, no descriptor leaking into the child)
# pass under the filter.
test_runner_unit_tests() {
  [ -x "$OLDKERNEL" ] || fail "no oldkernel at $OLDKERNEL; build target oldkernel"
  local bin="$TW_BUILD/src/shell/shell_test"
  [ -x "$bin" ] || fail "no shell_test at $bin; build target shell_test"
  run_program "shell_test under the filter" "$OLDKERNEL" "$bin" --gtest_filter='RunnerTest.*' \
    --gtest_brief=1
  expect_status 0
  expect_match "$OUT" '\[  PASSED  \] [0-9]+ tests'
}

# Descriptors the program got without close-on-exec do not reach the agent
# (which runs under the filter too).
test_no_descriptor_reaches_the_agent() {
  # shellcheck source=faults.sh
  source "$TW_SYSTEST/suites/faults.sh"
  ok_filtered
  ro_setup
  fault_agent 'grep "^Seccomp:" /proc/$$/status > $state/seccomp
exec /bin/ls /proc/self/fd > $state/fds'
  run_program "tarnwick-cli run-openvox with descriptors 3, 9 and 200 open" \
    "$TW_BIN" run-openvox 3</etc/hosts 9</etc/hosts 200<>/dev/null
  expect_status 0
  # ls's own directory is 3.
  expect_eq "$(tr '\n' ' ' < "$AGENT_STATE/fds")" "0 1 2 3 "
  expect_match "$(cat "$AGENT_STATE/seccomp")" '^Seccomp:[[:space:]]+2$'
}

test_agent_output_held_by_a_background_process() {
  ok_scenario faults background_process_holding_the_agent_output
}

test_agent_that_closes_its_output_early() {
  ok_scenario faults agent_that_closes_its_output_early
}

test_signal_is_passed_on_to_the_agent() {
  ok_scenario faults signal_is_passed_on_to_the_agent
}

# ---- whole runs ------------------------------------------------------------------------

# Agent mode against the stand-in API, with the connectivity probe.
test_run_openvox_agent_mode() {
  ok_scenario runopenvox agent_mode_full_flow
}

# The remote-logged agent run streamed to the collector, the upgrade, the
# close request and the reboot.
test_system_update_whole_run() {
  ok_scenario systemupdate debian_whole_trail
}

# A signal to the program and to its process group during the upgrade.
test_system_update_interrupted() {
  ok_scenario systemupdate signal_during_upgrade
}

# ---- a 3.10 kernel ---------------------------------------------------------------------
# The oldest kernel the statically linked release executable is meant for
# (x86_64): no getrandom, memfd_create, statx, rseq, ... either. What it
# starts runs under the same filter.

# ok_scenario310 SUITE TEST
ok_scenario310() {
  [ "$(uname -m)" = x86_64 ] || skip "the 3.10 filter is laid out for x86_64 only"
  ok_scenario "$1" "$2" -k 3.10
}

test_run_openvox_agent_mode_on_3_10() {
  ok_scenario310 runopenvox agent_mode_full_flow
}

test_system_update_whole_run_on_3_10() {
  ok_scenario310 systemupdate debian_whole_trail
}

# Faults: bad files at the fixed paths, a server short of descriptors or
# memory, signals to the program alone, our own standard output failing, and
# an agent whose output is huge, endless or left open. Each test asserts what
# the operator sees: exit status, records, the metrics file, and what is left
# behind (files, processes).

# The run-openvox scenario (stand-in API, stand-in agent, metrics directory)
# and its helpers.
# shellcheck source=runopenvox.sh
source "$TW_SYSTEST/suites/runopenvox.sh"

ENV_FILE=/etc/default/run_puppet
AGENT=/opt/puppetlabs/bin/puppet

# fault_agent BODY: the agent becomes a bash script running BODY, which
# may use $state (the stand-in's directory).
fault_agent() {
  printf '#!/bin/bash\nstate=%s\n%s\n' "$AGENT_STATE" "$1" > "$AGENT"
  chmod 0755 "$AGENT"
}

# tw_bounded ARGS...: tw, but a run that hangs fails the test after 20 s.
tw_bounded() {
  run_program "tarnwick-cli $*" timeout 20 "$TW_BIN" "$@"
  [ "$STATUS" != 124 ] || fail "tarnwick-cli $* did not end"
}

# fault_start ARGS...: the program in the background, FAULT_PID its process.
# (A background job's SIGINT is ignored; the program gets it back as a
# program started from a terminal has it.)
fault_start() {
  env --default-signal=INT "$TW_BIN" "$@" >"$S/out/stdout" 2>"$S/out/stderr" </dev/null &
  FAULT_PID=$!
}

# fault_wait: collects the background program like tw does.
fault_wait() {
  local status
  set +e
  wait "$FAULT_PID"
  status=$?
  set -e
  program_ended "tarnwick-cli (background)" "$status"
}

wait_for_file() {  # PATH: at most ~10 s
  for _ in $(seq 1 200); do
    [ -e "$1" ] && return 0
    sleep 0.05
  done
  fail "$1 did not appear"
}

# Nothing but the metrics files in the node exporter's directory: no
# temporary file left behind.
expect_no_temporary_files() {
  local left
  # shellcheck disable=SC2010 # the names are plain, made by the program or openssl
  left=$(ls -A /var/lib/node_exporter | grep -v '\.prom$' || true)
  [ -z "$left" ] || fail "left in /var/lib/node_exporter: $left"
}

# ---- files at fixed paths ----------------------------------------------------------

# A FIFO (which blocks a plain open), a link to /dev/zero (endless), a
# directory, a file over the 1 MiB cap: each fails at once through the
# environment file's failure path, before any request or agent run.
test_environment_file_that_is_no_regular_file() {
  ro_setup
  mkdir -p /etc/default
  local kind reason
  for kind in fifo zero directory huge; do
    rm -rf "$ENV_FILE"
    reason="not a regular file"
    case $kind in
      fifo) mkfifo "$ENV_FILE" ;;
      zero) ln -s /dev/zero "$ENV_FILE" ;;
      directory) mkdir "$ENV_FILE" ;;
      huge) head -c 1048577 /dev/zero | tr '\0' '#' > "$ENV_FILE"; reason="larger than 1048576 bytes" ;;
    esac
    tw_bounded run-openvox
    expect_status 1
    expect_eq "$(tail -n 1 <<<"$ERR" | sed 's/^.* msg=//')" \
      "\"could not load $ENV_FILE: read $ENV_FILE: $reason\""
    expect_eq "$(api_req count)" 0
  done
  expect_eq "$(agent_runs)" 0
}

# The agent's key as a FIFO, its certificate as a link to /dev/zero: the API
# requests fail with the reason and the run goes on to the agent. PUPPETCERT
# naming a FIFO: the certname cannot be found (status 1), at once.
test_agent_key_or_certificate_that_is_no_regular_file() {
  ro_setup
  local key=/etc/puppetlabs/puppet/ssl/private_keys/$API_CERTNAME.pem
  local cert=/etc/puppetlabs/puppet/ssl/certs/$API_CERTNAME.pem
  mkfifo "$S/cert.fifo"
  PUPPETCERT="$S/cert.fifo" tw_bounded run-openvox
  expect_status 1
  expect_match "$ERR" "level=ERROR .*msg=\"failed to fetch hostcert\" error=\"read $S/cert.fifo: not a regular file\"\$"
  expect_match "$(tail -n 1 <<<"$ERR")" 'level=ERROR .*msg="failed to fetch the certname"$'
  rm "$key"
  mkfifo "$key"
  tw_bounded run-openvox
  expect_status 0
  expect_match "$ERR" "level=ERROR .*msg=\"failed to load certifcate\" error=\"read $key: not a regular file\" cert=$cert cert=$key\$"
  expect_eq "$(agent_runs)" 1
  rm "$key"
  cp "$S/pki/$API_CERTNAME.key" "$key"
  rm "$cert"
  ln -s /dev/zero "$cert"
  tw_bounded run-openvox
  expect_status 0
  expect_match "$ERR" "msg=\"failed to load certifcate\" error=\"read $cert: not a regular file\""
  expect_eq "$(agent_runs)" 2
  expect_eq "$(api_req count)" 0
}

# A malformed line names its number and variable, never the value that
# follows; a name made of a secret is not named at all.
test_environment_file_errors_hold_no_secret() {
  ro_setup
  mkdir -p /etc/default
  local line want
  while IFS='|' read -r line want; do
    printf 'GOOD=1\n%s\n' "$line" > "$ENV_FILE"
    tw_bounded run-openvox
    expect_status 1
    expect_no_match "$ERR" 's3cr3t'
    expect_match "$(tail -n 1 <<<"$ERR")" "msg=\"could not load $ENV_FILE: $want\"\$"
  done <<'EOF'
API_TOKEN s3cr3t|missing \\"=\\" or \\":\\" on line 2
  s3cr3t continued|missing \\"=\\" or \\":\\" on line 2
API_TOKEN s3cr:3t|missing \\"=\\" or \\":\\" after variable name \\"API_TOKEN\\" on line 2
s3cr3t|missing \\"=\\" or \\":\\" on line 2
API-TOKEN=s3cr3t|unexpected character \\"-\\" in variable name \\"API-TOKEN\\" on line 2
API_TOKEN="s3cr3t|unterminated quoted value API_TOKEN on line 2
EOF
}

# ---- the command line --------------------------------------------------------------

# "--enforce false" used to enforce: it is refused before anything runs.
test_boolean_flag_with_a_separate_value_is_refused() {
  ro_setup
  local word
  for word in false true 0; do
    tw run-openvox --enforce "$word"
    expect_status 1
    expect_eq "$(line_count "$ERR")" 1
    expect_match "$ERR" "^[0-9/]+ [0-9:]+ ERROR boolean flag --enforce takes no separate value \"$word\"; write --enforce=$word\$"
  done
  expect_eq "$(api_req count)" 0
  expect_eq "$(agent_runs)" 0
  # The joined form and other positional words keep working.
  tw run-openvox --enforce=false extra
  expect_status 0
  expect_eq "$(agent_argv | tr '\n' ' ')" "agent -t --noop --environment production "
}

# An argument holding a line feed cannot forge a second record.
test_argument_with_a_line_feed_stays_one_record() {
  tw run-openvox "--x
$(date +%Y/%m/%d) 00:00:00 INFO forged"
  expect_status 1
  expect_eq "$(line_count "$ERR")" 1
  expect_match "$ERR" '^[0-9/]+ [0-9:]+ ERROR "unknown flag: --x\\n[0-9/]+ 00:00:00 INFO forged"$'
}

# ---- outside data ------------------------------------------------------------------

# Percent-escapes of ASCII bytes in a customer host are refused (the WARN
# and the default apply): "prom%00evil" must not dial "prom" while the gauge
# and the records name another host, and a line feed must not reach the
# agent's --server decoded.
test_hostile_escapes_in_customer_urls() {
  ro_setup
  ro_script 'https://prom%00evil.acme.example/' 'https://pp%0aevil.acme.example:8140/' production
  tw run-openvox
  expect_status 0
  expect_match "$ERR" 'level=WARN .*msg="could not extract hostname from prometheus_url, using default" prometheus_url=https://prom%00evil.acme.example/$'
  expect_match "$ERR" 'level=WARN .*msg="could not extract hostname from puppetserver_url, using default" puppetserver_url=https://pp%0aevil.acme.example:8140/$'
  expect_match "$ERR" "msg=\"resolved customer URLs\" prometheus=$(build_setting kMetricsHost) puppet_server=$(build_setting kPuppetServer)\$"
  expect_no_match "$(cat $METRICS)" 'evil'
  # An override without a usable host reaches the agent as written, one
  # argument, never decoded (open-source mode: no probe of it first).
  mkdir -p /etc/velmora/opensource-mode
  tw run-openvox --puppet-server 'https://pp%0aevil.acme.example:8140/'
  expect_status 0
  expect_eq "$(agent_argv 2 | tail -n 2)" "--server
https://pp%0aevil.acme.example:8140/"
}

# ---- limits of the server ----------------------------------------------------------

# Too few descriptors or too little memory to probe: the cause is the
# record, the agent does not run, and the metrics file keeps what it had
# (no host was unreachable).
test_server_short_of_descriptors_or_memory() {
  ro_setup
  echo "# from an earlier run" > $METRICS
  run_program "ulimit -n 7" bash -c "ulimit -n 7; exec \"$TW_BIN\" run-openvox"
  expect_status 0
  expect_match "$ERR" 'level=ERROR .*msg="unable to check the required hosts, aborting" error="[^"]*: too many open files \(limit 7\)"$'
  expect_no_match "$ERR" 'unable to connect to required hosts'
  expect_eq "$(cat $METRICS)" "# from an earlier run"
  expect_eq "$(agent_runs)" 0
  # A sanitizer build cannot start under a memory limit at all.
  if ! bash -c "ulimit -v 30000; exec \"$TW_BIN\" --version" >/dev/null 2>&1; then
    echo "skipped: the binary does not start with 30 MB of address space"
    return 0
  fi
  run_program "ulimit -v 30000" bash -c "ulimit -v 30000; exec \"$TW_BIN\" run-openvox"
  expect_status 0
  expect_match "$ERR" 'level=ERROR .*msg="unable to check the required hosts, aborting" error="[^"]*: out of memory \(address space limit 29 MiB\)"$'
  expect_eq "$(cat $METRICS)" "# from an earlier run"
  expect_eq "$(agent_runs)" 0
  expect_no_temporary_files
}

# ---- signals to the program alone --------------------------------------------------

# The agent gets the signal, the program waits for it and ends with 128 +
# the signal's number; nothing of the run is left running.
test_signal_is_passed_on_to_the_agent() {
  ro_setup
  fault_agent 'trap '"'"'echo TERM >> $state/got; exit 1'"'"' TERM
trap '"'"'echo INT >> $state/got; exit 1'"'"' INT
trap '"'"'echo HUP >> $state/got; exit 1'"'"' HUP
touch $state/started
while :; do sleep 0.05; done'
  local sig want
  for sig in TERM INT HUP; do
    rm -f "$AGENT_STATE/started" "$AGENT_STATE/got"
    fault_start run-openvox
    wait_for_file "$AGENT_STATE/started"
    kill -s "$sig" "$FAULT_PID"
    fault_wait
    want=$((128 + $(kill -l "$sig")))
    expect_status "$want"
    expect_eq "$(cat "$AGENT_STATE/got")" "$sig"
    expect_match "$ERR" "level=WARN .*msg=\"interrupted, cleaning up before exiting\" signal=SIG$sig\$"
    ! pgrep -f "$AGENT" >/dev/null || fail "SIG$sig: the agent is still running"
    expect_no_temporary_files
  done
  # No report about a run that did not finish.
  expect_no_match "$(api_requests)" 'puppet_last_run_report'
}

# An agent that does not end on the signal is killed after the grace period.
test_agent_that_ignores_the_signal_is_killed() {
  ro_setup
  fault_agent 'trap "" TERM
touch $state/started
while :; do sleep 0.05; done'
  fault_start run-openvox
  wait_for_file "$AGENT_STATE/started"
  kill -TERM "$FAULT_PID"
  fault_wait
  expect_status 143
  expect_match "$ERR" 'level=WARN .*msg="the command did not end in time, killing it" pid=[0-9]+ waited_seconds=10$'
  ! pgrep -f "$AGENT" >/dev/null || fail "the agent is still running"
}

# A signal while a host is being probed: no agent, and the metrics file is
# either untouched or whole, never a temporary file.
test_signal_during_the_connectivity_check() {
  ro_setup
  echo "127.0.0.31 silent.acme.example" >> /etc/hosts
  silent_on_443 127.0.0.31
  ro_script "https://prom.acme.example/" "https://silent.acme.example/" production
  echo "# from an earlier run" > $METRICS
  fault_start run-openvox
  for _ in $(seq 1 200); do
    grep -q 'resolved customer URLs' "$S/out/stderr" && break
    sleep 0.05
  done
  kill -INT "$FAULT_PID"
  fault_wait
  expect_status 130
  expect_eq "$(cat $METRICS)" "# from an earlier run"
  expect_no_temporary_files
  expect_eq "$(agent_runs)" 0
}

# ---- our standard output -----------------------------------------------------------

# Closed, full, or read by something that stops early: the agent's status
# decides (no ERROR), the agent is drained to its end (it does not die of
# SIGPIPE), and one WARN says its output could not be shown.
test_our_standard_output_failing() {
  ro_setup
  fault_agent 'head -c 3000000 /dev/zero | tr "\0" x
echo
echo Notice: done
mkdir -p /opt/puppetlabs/puppet/cache/state
printf -- "--- !ruby/object:Puppet::Transaction::Report\ntime: %s\nstatus: changed\ntransaction_completed: true\n" \
  "$(date -u "+%Y-%m-%d %H:%M:%S.%N +00:00")" >/opt/puppetlabs/puppet/cache/state/last_run_report.yaml
touch $state/finished
exit 2'
  local how
  for how in closed full head; do
    rm -f "$AGENT_STATE/finished"
    set +e
    case $how in
      closed) "$TW_BIN" run-openvox >&- 2>"$S/out/stderr"; STATUS=$? ;;
      full) "$TW_BIN" run-openvox >/dev/full 2>"$S/out/stderr"; STATUS=$? ;;
      head) "$TW_BIN" run-openvox 2>"$S/out/stderr" | head -c 10 >/dev/null; STATUS=${PIPESTATUS[0]} ;;
    esac
    set -e
    ERR=$(cat "$S/out/stderr")
    echo "\$ stdout $how -> $STATUS"
    sed 's/^/  err| /' "$S/out/stderr"
    expect_status 0
    [ -e "$AGENT_STATE/finished" ] || fail "stdout $how: the agent did not run to its end"
    expect_no_match "$ERR" 'level=ERROR'
    expect_eq "$(grep -c 'level=WARN' <<<"$ERR")" 1 "WARN records (stdout $how)"
    expect_match "$ERR" 'level=WARN .*msg="the command.s output could not be shown, the rest is discarded" error="write /dev/stdout: '
    expect_match "$ERR" 'msg="completed the puppet command execution"$'
    expect_match "$(api_requests | tail -n 1)" 'puppet_last_run_report$'
  done
}

# ---- the agent's output ------------------------------------------------------------

# 1 GiB, and a 100 MB line without a line feed: passed through whole.
test_agent_output_huge_or_without_line_feed() {
  ro_setup
  fault_agent 'head -c 1073741824 /dev/zero'
  set +e
  "$TW_BIN" run-openvox 2>"$S/out/stderr" | wc -c > "$S/out/count"
  STATUS=${PIPESTATUS[0]}
  set -e
  expect_status 0
  expect_eq "$(cat "$S/out/count")" 1073741824
  fault_agent 'head -c 100000000 /dev/zero | tr "\0" x'
  set +e
  "$TW_BIN" run-openvox >"$S/out/line" 2>"$S/out/stderr"
  STATUS=$?
  set -e
  ERR=$(cat "$S/out/stderr")
  expect_status 0
  expect_eq "$(stat -c %s "$S/out/line")" 100000000
  expect_eq "$(tr -d x < "$S/out/line" | wc -c)" 0
  expect_match "$ERR" 'msg="completed the puppet command execution"$'
}

# An agent that closes its output and runs on is still waited for: its
# exit status is the outcome and the report follows its end.
test_agent_that_closes_its_output_early() {
  ro_setup
  fault_agent 'echo Notice: closing
exec >&- 2>&-
sleep 1
touch $state/finished
exit 1'
  tw_bounded run-openvox
  expect_status 0
  [ -e "$AGENT_STATE/finished" ] || fail "the run ended before the agent"
  expect_match "$ERR" 'msg="unable to run the puppet agent" error="exit status 1"$'
  expect_match "$(api_requests | tail -n 1)" 'puppet_last_run_report$'
}

# A background process the agent leaves holding its output does not keep
# the run waiting: the agent's output arrives and its status counts.
test_background_process_holding_the_agent_output() {
  ro_setup
  fault_agent 'sleep 1000 &
echo $! > $state/background
echo Notice: applied
exit 2'
  tw_bounded run-openvox
  expect_status 0
  expect_eq "$OUT" "Notice: applied"
  expect_match "$ERR" 'msg="completed the puppet command execution"$'
  expect_match "$(api_requests | tail -n 1)" 'puppet_last_run_report$'
  kill -0 "$(cat "$AGENT_STATE/background")" || fail "the background process is gone: nothing was shown"
}

# ---- resource limits, one command at a time ------------------------------------------

# limit_run LABEL LIMIT ARGS...: the program under "ulimit LIMIT" (bash's
# options: -v KiB, -n descriptors, -u processes); LIMIT_USER, when set, runs
# it as that uid (the process limit does not hold for root).
limit_run() {
  local label=$1 limit=$2
  shift 2
  local as=() san=()
  [ -z "${LIMIT_USER:-}" ] || as=(setpriv --reuid="$LIMIT_USER" --regid="$LIMIT_USER" --clear-groups)
  # A sanitizer build reports on standard error here (the check below sees
  # it), and checks no leaks at exit: its report file and the leak check's
  # reading of /proc need descriptors that the limit may not leave.
  [ -z "${ASAN_OPTIONS:-}" ] || san=(env "ASAN_OPTIONS=$ASAN_OPTIONS:log_path=stderr:detect_leaks=0")
  run_program "$label" "${as[@]}" "${san[@]}" timeout -k 5 60 bash -c "ulimit $limit && exec \"\$0\" \"\$@\"" "$TW_BIN" "$@"
}

# limit_starts LIMIT COMMAND: whether the executable can start at all under
# LIMIT (--version): below its image's size the kernel fails the exec and
# kills the process (SIGSEGV), and a dynamic build's loader gives up (127)
# before any code of the program runs. Such a limit has nothing to test.
limit_starts() {
  limit_run "ulimit $1; --version" "$1" --version >/dev/null
  [ "$STATUS" = 0 ] && return 0
  echo "LIMIT-TABLE | ulimit $1 | $2 | - | does not start (--version: status $STATUS)"
  return 1
}

# limit_check LIMIT COMMAND: what every run under a limit must show. A run
# that ended without an ERROR did its work; one that did not names what ran
# out, never a peer, a parse failure or an abort. Prints a row of the table
# (limit, command, status, first ERROR record, first one naming the limit).
limit_check() {
  local first
  first=$(grep -m1 'level=ERROR' <<<"$ERR" | sed -E 's/^time=[^ ]+ level=ERROR source=[^ ]+ //' || true)
  local named
  named=$(grep -m1 -E 'level=ERROR .*(out of memory|too many open files|too many processes)' <<<"$ERR" |
    sed -E 's/^time=[^ ]+ level=ERROR source=[^ ]+ //' || true)
  echo "LIMIT-TABLE | ulimit $1 | $2 | $STATUS | ${first:--} | ${named:--}"
  [ "$STATUS" = 0 ] || [ "$STATUS" = 1 ] || fail "ulimit $1 $2: status $STATUS"
  expect_no_match "$ERR" 'terminate called|Aborted|Segmentation|AddressSanitizer|LeakSanitizer|runtime error:'
  # A failure caused by the limit never passes for a peer's or a file's.
  local misnamed
  misnamed=$(grep -E 'Could not resolve|lookup [^ ]+: |parse certificate|temporarily unavailable|thread failed' <<<"$ERR" |
    grep -vE 'out of memory|too many open files|too many processes' || true)
  [ -z "$misnamed" ] || fail "ulimit $1 $2: the limit is not named: $misnamed"
  if grep -q 'level=ERROR' <<<"$ERR"; then
    expect_match "$ERR" 'level=ERROR .*(out of memory|too many open files|too many processes)' \
      "ulimit $1 $2: an ERROR naming the limit"
  fi
}

# The metrics file is the earlier one or a whole new one (it is replaced in
# one step, never written in place).
limit_metrics_check() {  # FILE EARLIER METRIC
  [ "$(cat "$1")" = "$2" ] && return 0
  expect_match "$(cat "$1")" "^# TYPE $3 gauge\$" "metrics file $1"
  [ "$(tail -c 1 "$1" | od -An -c | tr -d ' ')" = '\n' ] || fail "metrics file $1 is cut short"
}

LIMITS_MEMORY=("-v 4096" "-v 8192" "-v 16384" "-v 32768" "-v 65536")
LIMITS_FILES=("-n 3" "-n 5" "-n 7" "-n 10" "-n 16")

test_run_openvox_under_resource_limits() {
  ro_setup
  local limit earlier="# from an earlier run"
  for limit in "${LIMITS_MEMORY[@]}" "${LIMITS_FILES[@]}"; do
    limit_starts "$limit" run-openvox || continue
    echo "$earlier" > $METRICS
    limit_run "ulimit $limit; run-openvox" "$limit" run-openvox
    limit_check "$limit" run-openvox
    limit_metrics_check $METRICS "$earlier" runPuppet_connectivity
    expect_no_temporary_files
  done
  # The process limit, as a user it binds (root is exempt).
  echo 'agentuser:x:1500:1500::/nonexistent:/usr/sbin/nologin' >> /etc/passwd
  chmod -R a+rX /etc/puppetlabs /opt/puppetlabs
  chmod 0777 /var/lib/node_exporter "$AGENT_STATE"
  for limit in "-u 1" "-u 2" "-u 3"; do
    LIMIT_USER=1500 limit_starts "$limit" run-openvox || continue
    echo "$earlier" > $METRICS
    LIMIT_USER=1500 limit_run "ulimit $limit; run-openvox" "$limit" run-openvox
    limit_check "$limit" run-openvox
    limit_metrics_check $METRICS "$earlier" runPuppet_connectivity
  done
}

test_system_update_under_resource_limits() {
  # shellcheck source=systemupdate.sh
  source "$TW_SYSTEST/suites/systemupdate.sh"
  su_setup debian
  upd_kernels
  mkdir -p /var/lib/node_exporter
  local limit earlier="# from an earlier run"
  for limit in "${LIMITS_MEMORY[@]}" "${LIMITS_FILES[@]}"; do
    limit_starts "$limit" system-update || continue
    echo "$earlier" > "$SU_METRICS"
    limit_run "ulimit $limit; system-update" "$limit" system-update
    limit_check "$limit" system-update
    # Disabled by this run, enabled again whatever stopped it.
    [ ! -e "$UPD_DISABLE_LOCK" ] || fail "ulimit $limit: the agent is left disabled"
    limit_metrics_check "$SU_METRICS" "$earlier" tarnwick_system_update_reboot_required
  done
}

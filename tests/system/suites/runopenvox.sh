# run-openvox end to end, as an operator runs it: the real binary against the
# stand-in management API (mutual TLS), a stand-in agent recording its
# arguments, and the real connectivity probe and metrics file.

# shellcheck source=../standins/api/api.sh
source "$TW_SYSTEST/standins/api/api.sh"

METRICS=/var/lib/node_exporter/velmora_domains_reachable.prom
AGENT_STATE=/opt/puppetlabs/standin

build_setting() {  # kMetricsHost, kPuppetServer, ...
  sed -n "s/.*$1 = \"\(.*\)\";/\1/p" "$TW_BUILD/generated/buildinfo.h"
}

ok_envelope() {  # DATA_JSON
  printf '{"status":200,"success":true,"data":%s,"message":"","error_text":"","resolution":""}' "$1"
}

# The stand-in API with settings pointing at hosts that all answer (they map
# to the stand-in itself), the stand-in agent, and the node exporter's
# directory.
ro_setup() {
  api_standin_start
  printf '127.0.0.11 %s %s prom.acme.example pp.acme.example\n' \
    "$(build_setting kMetricsHost)" "$(build_setting kPuppetServer)" >> /etc/hosts
  mkdir -p /opt/puppetlabs/bin /var/lib/node_exporter "$AGENT_STATE"
  cp "$TW_SYSTEST/standins/agent/puppet" /opt/puppetlabs/bin/puppet
  ro_script "https://prom.acme.example:9090/metrics" "https://pp.acme.example:8140" production
}

# Replies: customer settings with these URLs, the environment, 204 elsewhere.
ro_script() {  # PROM_URL PUPPET_URL ENVIRONMENT
  api_script "[
    {\"method\":\"GET\",\"path_prefix\":\"/api/customer/settings/\",\"status\":200,
     \"body\":$(json_string "$(ok_envelope "{\"customer_id\":\"acme\",\"tarnwick\":{\"prometheus_url\":\"$1\",\"puppetserver_url\":\"$2\"}}")")},
    {\"method\":\"GET\",\"path_prefix\":\"/api/servers/environment/certname/\",\"status\":200,
     \"body\":$(json_string "$(ok_envelope "{\"certname\":\"$API_CERTNAME\",\"environment\":\"$3\"}")")},
    {\"status\":204}]"
}

json_string() {
  /usr/bin/python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$1"
}

agent_argv() {  # N: the arguments of the Nth agent run, one per line
  cat "$AGENT_STATE/argv.${1:-1}.txt"
}

agent_runs() {
  # shellcheck disable=SC2010 # the names are plain, made by the program or openssl
  ls "$AGENT_STATE" 2>/dev/null | grep -c '^argv\.[0-9]*$' || true
}

test_agent_mode_full_flow() {
  ro_setup
  tw run-openvox
  expect_status 0
  expect_eq "$(api_requests)" "$(api_run_openvox_requests)"
  expect_eq "$(agent_argv)" "agent
-t
--noop
--environment
production"
  [ ! -e "$AGENT_STATE/stdin.1" ] || fail "the agent's standard input was not empty"
  expect_match "$OUT" '^Notice: Applied catalog in 0.01 seconds$'
  expect_match "$ERR" 'msg="resolved customer URLs" prometheus=prom.acme.example puppet_server=pp.acme.example$'
  expect_match "$ERR" 'msg="resolved puppet environment" environment=production$'
  expect_match "$ERR" 'msg="executing the puppet command" command="/opt/puppetlabs/bin/puppet agent -t --noop --environment production"$'
  expect_match "$ERR" 'msg="completed the puppet command execution"$'
  # The summary of the report the agent just wrote.
  local body
  body=$(api_req field 3 body)
  expect_eq "$(/usr/bin/python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(list(d), d["status"], d["transaction_completed"], d["is_last_run_yaml_file_not_present"])' "$body")" \
    "['time', 'status', 'transaction_completed', 'is_last_run_yaml_file_not_present'] unchanged True False"
  # Every required host answered.
  local api
  api=$(api_host)
  expect_eq "$(cat $METRICS)" "# HELP runPuppet_connectivity Api connectivity status
# TYPE runPuppet_connectivity gauge
$(printf 'runPuppet_connectivity{host="%s",port="443"} 0\n' "$api" pp.acme.example prom.acme.example | sort)"
  expect_eq "$(stat -c %a $METRICS)" 644
}

test_enforce_tags_and_server_override() {
  ro_setup
  echo "127.0.0.11 pp.override.example" >> /etc/hosts
  tw run-openvox --enforce --tag nginx,ssh -E testing --puppet-server pp.override.example:8141
  expect_status 0
  # The agent takes no port in --server.
  expect_eq "$(agent_argv | tr '\n' ' ')" "agent -t --no-noop --detailed-exitcodes --environment testing --server pp.override.example --serverport 8141 --tags nginx,ssh "
  # The probe dials the host part; the gauge keeps the value as resolved.
  expect_match "$(cat $METRICS)" '^runPuppet_connectivity\{host="pp.override.example:8141",port="443"\} 0$'
  expect_match "$ERR" 'msg="using the environment given on the command line" environment=testing$'
  expect_no_match "$(api_requests)" 'environment/certname'
}

test_agent_exit_codes() {
  ro_setup
  local code
  for code in 0 2 4 6 1 signal:KILL; do
    echo "$code" > "$AGENT_STATE/exit"
    : > "$API_LOG"
    tw run-openvox
    expect_status 0
    expect_match "$(api_requests | tail -n 1)" '^PUT /api/servers/puppet_last_run_report$'
    case $code in
      0 | 2)
        expect_match "$ERR" 'msg="completed the puppet command execution"$'
        expect_no_match "$ERR" 'level=(WARN|ERROR)' ;;
      4 | 6)
        expect_match "$ERR" "level=WARN .* msg=\"puppet run succeeded, but with failures\" status=\"exit status $code\"$"
        expect_match "$ERR" 'msg="completed the puppet command execution"$' ;;
      1)
        expect_match "$ERR" 'msg="puppet command execution failed" status="exit status 1"$'
        expect_match "$ERR" 'msg="unable to run the puppet agent" error="exit status 1"$' ;;
      signal:KILL)
        expect_match "$ERR" 'msg="puppet command execution failed" status="signal: killed"$'
        expect_match "$ERR" 'msg="unable to run the puppet agent" error="signal: killed"$'
        expect_no_match "$ERR" 'completed the puppet command execution' ;;
    esac
  done
}

test_agent_missing() {
  ro_setup
  rm /opt/puppetlabs/bin/puppet
  tw run-openvox
  expect_status 0
  expect_match "$ERR" 'level=ERROR .*msg="unable to run the puppet agent" error='
  expect_match "$(api_requests | tail -n 1)" 'puppet_last_run_report$'
}

test_hostile_environment_is_one_argument() {
  ro_setup
  local hostile='a b;$(touch /tmp/pwned1)`touch /tmp/pwned2`|x>y '"'"'q'"'"' "d" ${HOME} ~ {1,2} *
line2'
  tw run-openvox --environment "$hostile"
  expect_status 0
  [ ! -e /tmp/pwned1 ] && [ ! -e /tmp/pwned2 ] || fail "a command was executed"
  printf '%s\0' agent -t --noop --environment "$hostile" > "$S/want.argv"
  cmp "$S/want.argv" "$AGENT_STATE/argv.1" || fail "arguments differ: $(od -c "$AGENT_STATE/argv.1" | head)"
  # The API's environment name is passed the same way.
  ro_script "" "" 'prod;$(touch /tmp/pwned3)'
  tw run-openvox
  [ ! -e /tmp/pwned3 ] || fail "a command was executed"
  expect_eq "$(agent_argv 2 | tail -n 1)" 'prod;$(touch /tmp/pwned3)'
}

test_refused_host_aborts_the_run() {
  ro_setup
  echo "127.0.0.30 down.acme.example" >> /etc/hosts
  ro_script "https://down.acme.example/" "https://pp.acme.example" production
  tw run-openvox
  expect_status 0
  expect_match "$ERR" 'level=ERROR .*msg="unable to connect to required hosts, aborting" prometheus=down.acme.example puppet_server=pp.acme.example$'
  expect_eq "$(api_requests)" "GET /api/customer/settings/acme"
  expect_eq "$(agent_runs)" 0
  expect_match "$(cat $METRICS)" '^runPuppet_connectivity\{host="down.acme.example",port="443"\} 1$'
  expect_match "$(cat $METRICS)" '^runPuppet_connectivity\{host="pp.acme.example",port="443"\} 0$'
}

test_silent_host_aborts_the_run() {
  ro_setup
  echo "127.0.0.31 silent.acme.example" >> /etc/hosts
  silent_on_443 127.0.0.31
  ro_script "https://prom.acme.example/" "https://silent.acme.example:8140/" production
  tw run-openvox
  expect_status 0
  expect_match "$ERR" 'msg="unable to connect to required hosts, aborting"'
  expect_match "$(cat $METRICS)" '^runPuppet_connectivity\{host="silent.acme.example",port="443"\} 1$'
  expect_eq "$(agent_runs)" 0
}

test_metrics_file_skipped_or_missing_directory() {
  ro_setup
  echo stale > $METRICS
  VELMORA_SKIP_CONNECTIVITY_METRICS=0 tw run-openvox
  expect_status 0
  expect_eq "$(cat $METRICS)" stale
  rm -r /var/lib/node_exporter
  tw run-openvox
  expect_status 0
  expect_match "$ERR" 'level=WARN .*msg="failed to write connectivity metrics" error='
  expect_eq "$(agent_runs)" 2
}

test_environment_file() {
  ro_setup
  mkdir -p /etc/default
  printf '# settings\nexport VELMORA_ENV=1\nSEEN_BY_AGENT="from file"\nVELMORA_SKIP_CONNECTIVITY_METRICS=yes\n' > /etc/default/run_puppet
  printf '#!/bin/bash\nprintf "%%s\\n" "$SEEN_BY_AGENT" > /opt/puppetlabs/standin/seen\n' > /opt/puppetlabs/bin/puppet
  mkdir -p $AGENT_STATE
  tw run-openvox
  expect_status 0
  expect_eq "$(api_req field 0 sni)" "$(api_host beta)"
  expect_eq "$(cat $AGENT_STATE/seen)" "from file"
  [ ! -e $METRICS ] || fail "metrics written although the file skips them"
  # A variable already set by the caller wins.
  : > "$API_LOG"
  VELMORA_ENV=0 tw run-openvox
  expect_eq "$(api_req field 0 sni)" "$(api_host)"
}

test_environment_file_parse_error_stops_before_any_request() {
  ro_setup
  mkdir -p /etc/default
  printf 'GOOD=1\nBAD-NAME=2\n' > /etc/default/run_puppet
  tw run-openvox
  expect_status 1
  expect_match "$(tail -n 1 <<<"$ERR")" 'level=ERROR source=[^ ]+ msg="could not load /etc/default/run_puppet: unexpected character \\"-\\" in variable name \\"BAD-NAME\\" on line 2"$'
  expect_eq "$(api_req count)" 0
  expect_eq "$(agent_runs)" 0
}

test_opensource_mode_makes_no_request() {
  ro_setup
  mkdir -p /etc/velmora/opensource-mode  # a directory counts too
  tw run-openvox
  expect_status 0
  expect_eq "$(api_req count)" 0
  expect_eq "$(agent_argv | tr '\n' ' ')" "agent -t --noop --environment master "
  expect_match "$ERR" 'msg="opensource mode, skipping Velmora API calls"$'
  expect_match "$ERR" "msg=\"resolved customer URLs\" prometheus=$(build_setting kMetricsHost) puppet_server=$(build_setting kPuppetServer)\$"
  [ ! -e $METRICS ] || fail "probed in open-source mode"
}

test_certname_reaches_the_api() {
  # The key directory gives the certname; it names the server to the API.
  ro_setup
  CERTNAME=ignored.acme tw run-openvox
  expect_match "$(api_requests)" "^GET /api/servers/environment/certname/$API_CERTNAME\$"
  expect_eq "$(api_req field 1 client_subject)" "CN=$API_CERTNAME"
}

# ---- the run's outcome for the node exporter ----------------------------------------

RO_OUTCOME=/var/lib/node_exporter/tarnwick_run_openvox.prom

# The outcome file with the run's time and duration as T and D.
ro_outcome() {
  sed -E 's/^(tarnwick_run_openvox_last_run_timestamp_seconds) [0-9.]+$/\1 T/;
          s/^(tarnwick_run_openvox_last_run_duration_seconds) [0-9.]+$/\1 D/' "$RO_OUTCOME"
}

# The file of a run with OUTCOME; STATUS is the agent's exit status or "";
# the info series' labels follow.
ro_outcome_want() {  # OUTCOME STATUS MODE RUN ENVIRONMENT
  local o
  if [ -n "$2" ]; then
    printf '%s\n' "# HELP tarnwick_run_openvox_agent_exit_status Exit status of the agent in the last run; -1 when a signal ended it." \
      "# TYPE tarnwick_run_openvox_agent_exit_status gauge" "tarnwick_run_openvox_agent_exit_status $2"
  fi
  printf '%s\n' "# HELP tarnwick_run_openvox_last_run_duration_seconds How long the last run took." \
    "# TYPE tarnwick_run_openvox_last_run_duration_seconds gauge" \
    "tarnwick_run_openvox_last_run_duration_seconds D" \
    "# HELP tarnwick_run_openvox_last_run_info Settings of the last run: mode (agent or apply), run (noop or enforce) and the agent environment." \
    "# TYPE tarnwick_run_openvox_last_run_info gauge" \
    "tarnwick_run_openvox_last_run_info{mode=\"$3\",run=\"$4\",environment=\"$5\"} 1" \
    "# HELP tarnwick_run_openvox_last_run_outcome How the last run ended: 1 for its outcome, 0 for the others." \
    "# TYPE tarnwick_run_openvox_last_run_outcome gauge"
  for o in failed hosts_unreachable interrupted success success_with_failures; do
    echo "tarnwick_run_openvox_last_run_outcome{outcome=\"$o\"} $([ "$o" = "$1" ] && echo 1 || echo 0)"
  done
  printf '%s\n' "# HELP tarnwick_run_openvox_last_run_timestamp_seconds Unix time at which the last run ended." \
    "# TYPE tarnwick_run_openvox_last_run_timestamp_seconds gauge" \
    "tarnwick_run_openvox_last_run_timestamp_seconds T"
}

ro_expect_outcome() {  # as ro_outcome_want
  [ -f "$RO_OUTCOME" ] || fail "no outcome file"
  expect_eq "$(ro_outcome)" "$(ro_outcome_want "$@")" "outcome file"
  expect_eq "$(stat -c %a "$RO_OUTCOME")" 644 "outcome file mode"
  # Nothing else beside it but the connectivity file: no temporary file.
  # shellcheck disable=SC2010 # the names are plain, made by the program or openssl
  expect_eq "$(ls -A /var/lib/node_exporter | grep -v '^velmora_domains_reachable.prom$')" \
    "tarnwick_run_openvox.prom" "files in the metrics directory"
}

test_outcome_success_failure_and_abort() {
  ro_setup
  tw run-openvox
  expect_status 0
  ro_expect_outcome success 0 agent noop production
  expect_no_match "$ERR" 'level=(WARN|ERROR)'

  echo 6 > "$AGENT_STATE/exit"
  tw run-openvox --enforce
  ro_expect_outcome success_with_failures 6 agent enforce production

  echo 1 > "$AGENT_STATE/exit"
  tw run-openvox -E 'odd"env'
  ro_expect_outcome failed 1 agent noop 'odd\"env'

  echo signal:KILL > "$AGENT_STATE/exit"
  tw run-openvox
  ro_expect_outcome failed -1 agent noop production

  # A required host does not answer: the agent never runs.
  echo "127.0.0.30 down.acme.example" >> /etc/hosts
  ro_script "https://down.acme.example/" "https://pp.acme.example" production
  tw run-openvox
  expect_status 0
  ro_expect_outcome hosts_unreachable "" agent noop ""
}

test_outcome_apply_and_no_directory() {
  ro_setup
  tw run-openvox --apply --environmentpath /nonexistent
  expect_status 0
  ro_expect_outcome failed "" apply noop master
  # No node exporter: no file and nothing said about it.
  rm -r /var/lib/node_exporter
  VELMORA_SKIP_CONNECTIVITY_METRICS=1 tw run-openvox
  expect_status 0
  [ ! -e /var/lib/node_exporter ] || fail "the metrics directory was created"
  expect_no_match "$ERR" 'level=(WARN|ERROR)'
}

# SIGTERM to the program alone while the agent runs: the agent is stopped
# and the outcome says the run was interrupted.
test_outcome_interrupted() {
  ro_setup
  cat > /opt/puppetlabs/bin/puppet <<'AGENT'
#!/bin/bash
echo started > /opt/puppetlabs/standin/running
sleep 60
AGENT
  "$TW_BIN" run-openvox >"$S/out/stdout" 2>"$S/out/stderr" &
  local pid=$!
  for _ in $(seq 100); do [ -e "$AGENT_STATE/running" ] && break; sleep 0.1; done
  [ -e "$AGENT_STATE/running" ] || fail "the agent did not start"
  kill -TERM "$pid"
  set +e
  wait "$pid"
  # shellcheck disable=SC2034 # read by lib.sh's expect_status
  STATUS=$?
  set -e
  expect_status 143
  ro_expect_outcome interrupted "" agent noop production
}

test_outcome_file_is_scraped_cleanly() {
  ro_setup
  echo 2 > "$AGENT_STATE/exit"
  tw run-openvox --enforce -E production
  promtool check metrics < "$RO_OUTCOME" || fail "promtool check metrics: status $?"
  local scrape
  scrape=$(node_exporter_scrape)
  expect_match "$scrape" '^node_textfile_scrape_error 0$'
  expect_match "$scrape" '^tarnwick_run_openvox_last_run_outcome\{outcome="success"\} 1$'
  expect_match "$scrape" '^tarnwick_run_openvox_agent_exit_status 2$'
}

# ---- an agent left disabled by a system-update that died ---------------------------

RO_DISABLE_LOCK=/opt/puppetlabs/puppet/cache/state/agent_disabled.lock
RO_RUN_LOCK=/run/tarnwick-cli-system-update.lock
RO_OUR_LOCK='{"disabled_message":"puppet has been disabled by the system-update"}'

# Before its run, run-openvox enables an agent that the program itself left
# disabled, unless a system-update holds the run lock (that one has the
# agent disabled on purpose); an operator's disable is left alone.
test_agent_left_disabled_before_the_run() {
  ro_setup
  mkdir -p "$(dirname "$RO_DISABLE_LOCK")"
  local case holder=
  for case in ours operator update-running; do
    echo "--- $case"
    rm -f "$AGENT_STATE"/argv.*
    echo "$RO_OUR_LOCK" > "$RO_DISABLE_LOCK"
    case $case in
      operator) echo '{"disabled_message":"maintenance by hand"}' > "$RO_DISABLE_LOCK" ;;
      update-running)
        rm -f "$S/held"
        flock -x "$RO_RUN_LOCK" sh -c "echo \$\$ > $S/held; exec sleep 120" &
        holder=$!
        for _ in $(seq 1 100); do [ -e "$S/held" ] && break; sleep 0.1; done
        [ -e "$S/held" ] || fail "the run lock was not taken"
        ;;
    esac
    tw run-openvox
    expect_status 0
    case $case in
      ours)
        expect_match "$ERR" 'level=WARN .*msg="the agent was left disabled by an earlier system-update that did not finish, enabling it"$'
        expect_match "$ERR" 'level=INFO .*msg="successfully enabled puppet"$'
        expect_eq "$(agent_runs)" 2
        expect_eq "$(agent_argv 1)" "agent
--enable"
        expect_eq "$(agent_argv 2 | head -n 2)" "agent
-t"
        [ ! -e "$RO_DISABLE_LOCK" ] || fail "the agent is still disabled"
        ;;
      operator)
        expect_no_match "$ERR" 'left disabled|enabled puppet'
        expect_eq "$(agent_runs)" 1
        expect_eq "$(cat "$RO_DISABLE_LOCK")" '{"disabled_message":"maintenance by hand"}'
        ;;
      update-running)
        expect_match "$ERR" 'level=INFO .*msg="a system-update is running, the agent stays disabled until it ends"$'
        expect_no_match "$ERR" 'left disabled|enabled puppet'
        expect_eq "$(agent_runs)" 1
        expect_eq "$(cat "$RO_DISABLE_LOCK")" "$RO_OUR_LOCK"
        kill "$(cat "$S/held")"
        wait "$holder" 2>/dev/null || true
        ;;
    esac
    expect_no_match "$ERR" 'level=ERROR'
  done
}

#!/usr/bin/env bash
# scenarios.sh TARBALL [SCENARIO...]: run by run.sh in fresh namespaces.
# Unpacks the Debian root once; on one overlay of it starts Debian's Puppet
# server (its own CA, one JRuby, -Xms512m -Xmx1g) on 127.0.0.30:8140, with
# relays so that port 443 of it and port 8141 of 127.0.0.31 reach it too;
# starts the stand-in API, log collector and exporter; then runs each
# scenario (all, or those named) in a subshell, on a fresh overlay of the
# root as the managed host, where the agent is laid out as the program
# expects it under /etc/puppetlabs and /opt/puppetlabs. Prints "PASS name"
# or "FAIL name" per scenario, then "== all scenarios ran".
set -euo pipefail
tarball=$1
shift

# shellcheck source=../system/lib.sh
source "$TW_SYSTEST/lib.sh"
sandbox_setup
# shellcheck source=../system/standins/api/api.sh
source "$TW_SYSTEST/standins/api/api.sh"
# shellcheck source=../system/standins/update/update.sh
source "$TW_SYSTEST/standins/update/update.sh"

RA_SERVER=pp.acme.example
RA_SERVER_ADDR=127.0.0.30
RA_ALT=pp8141.test
RA_ALT_ADDR=127.0.0.31
RA_CERTNAME=$API_CERTNAME
RA_STATE=/opt/puppetlabs/puppet/cache/state
RA_DISABLE_LOCK=$RA_STATE/agent_disabled.lock
RA_RUN_LOCK=$RA_STATE/agent_catalog_run.lock
RA_REPORT=$RA_STATE/last_run_report.yaml
RA_REASON="puppet has been disabled by the system-update"
RA_CALLS=/var/tmp/tw-agent-calls
LOWER=$S/lower
SRV=""
M=""

# --- roots ------------------------------------------------------------------

# A fresh overlay of the unpacked root at $S/roots/NAME/root, with /proc, a
# minimal /dev and an empty /run; its path in R.
ra_root() {  # NAME
  local base=$S/roots/$1
  mkdir -p "$base/up" "$base/wk" "$base/root"
  mount -t overlay overlay -o "lowerdir=$LOWER,upperdir=$base/up,workdir=$base/wk" "$base/root"
  R=$base/root
  mount -t proc proc "$R/proc"
  root_dev "$R"
  ln -s /proc/self/fd "$R/dev/fd"
  mount -t tmpfs -o mode=0755 run "$R/run"
  # Facter reads the devices there.
  mount -t sysfs -o ro sysfs "$R/sys"
  cat >"$R/etc/hosts" <<EOF
127.0.0.1 localhost $(hostname)
127.0.0.11 $(api_host) prom.acme.example
127.0.0.12 $(api_host beta)
$RA_SERVER_ADDR $RA_SERVER puppet
$RA_ALT_ADDR $RA_ALT
EOF
  echo "nameserver 127.0.0.1" >"$R/etc/resolv.conf"
}

# Commands inside a root, with a clean environment as a service has.
RA_ENV=(/usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
ra_in() {  # ROOT COMMAND...
  local root=$1
  shift
  chroot "$root" "${RA_ENV[@]}" "$@"
}

# --- the Puppet server ----------------------------------------------------------

ra_environments() {
  local envs=$SRV/etc/puppet/code/environments
  mkdir -p "$envs"/{production,failing,broken,slow}/manifests
  # A change to make; under --noop only pending.
  cat >"$envs/production/manifests/site.pp" <<'EOF'
file { '/var/tmp/tw-managed': content => "managed by the server\n" }
EOF
  # A change and a resource that fails (its source does not exist).
  cat >"$envs/failing/manifests/site.pp" <<'EOF'
file { '/var/tmp/tw-changed': content => "changed\n" }
file { '/var/tmp/tw-failing': source => 'puppet:///modules/absent/nothing' }
EOF
  cat >"$envs/broken/manifests/site.pp" <<'EOF'
class broken {
  file { '/var/tmp/tw-never': content => 'x'
EOF
  # A run that lasts, to be waited for or killed.
  cat >"$envs/slow/manifests/site.pp" <<'EOF'
exec { 'tw-slow': command => '/bin/sleep 8' }
EOF
}

ra_server_start() {
  ra_root server
  SRV=$R
  cat >"$SRV/etc/puppet/puppet.conf" <<EOF
[main]
certname = $RA_SERVER
server = $RA_SERVER
EOF
  sed -i 's/^JAVA_ARGS=.*/JAVA_ARGS="-Xms512m -Xmx1g -Djruby.logger.class=com.puppetlabs.jruby_utils.jruby.Slf4jLogger"/' \
    "$SRV/etc/default/puppetserver"
  sed -i "s/^\\( *\\)ssl-host: .*/\\1ssl-host: $RA_SERVER_ADDR/" "$SRV/etc/puppet/puppetserver/conf.d/webserver.conf"
  sed -i 's/^jruby-puppet: {/&\n    max-active-instances: 1/' "$SRV/etc/puppet/puppetserver/conf.d/puppetserver.conf"
  grep -q 'max-active-instances: 1' "$SRV/etc/puppet/puppetserver/conf.d/puppetserver.conf" ||
    fail "one JRuby: puppetserver.conf not changed"
  ra_environments
  ra_in "$SRV" puppetserver ca setup --certname "$RA_SERVER" \
    --subject-alt-names "$RA_SERVER,$RA_ALT,puppet" >"$S/ca-setup.log" 2>&1 ||
    fail "puppetserver ca setup: $(cat "$S/ca-setup.log")"
  RA_CA=$(find "$SRV/etc/puppet" "$SRV/var/lib" -name ca_crt.pem -print -quit)
  [ -n "$RA_CA" ] || fail "no CA certificate after puppetserver ca setup"
  # The agent's certificate, made offline: an agent's own request waits
  # half a minute for this server's answer.
  ra_in "$SRV" puppetserver ca generate --certname "$RA_CERTNAME" --ca-client >"$S/ca-generate.log" 2>&1 ||
    fail "puppetserver ca generate: $(cat "$S/ca-generate.log")"
  echo "server: CA set up in $((SECONDS - t0)) s"
  local started=$SECONDS
  ra_in "$SRV" puppetserver foreground >"$S/server.log" 2>&1 &
  RA_SERVER_PID=$!
  # Port 443 of the server (the connectivity probe) and port 8141 of the
  # second address (a server on another port) reach it too.
  mkdir -p "$S/relay"
  /usr/bin/python3 "$TW_REALAGENT/relay.py" "$S/relay/ready" \
    "$RA_SERVER_ADDR:443=$RA_SERVER_ADDR:8140" "$RA_ALT_ADDR:8141=$RA_SERVER_ADDR:8140" \
    "$RA_ALT_ADDR:443=$RA_SERVER_ADDR:8140" >"$S/relay/out" 2>&1 &
  for _ in $(seq 1 600); do
    if [ "$(curl -sS --noproxy '*' --cacert "$RA_CA" --resolve "$RA_SERVER:8140:$RA_SERVER_ADDR" \
          "https://$RA_SERVER:8140/status/v1/simple" 2>/dev/null)" = running ]; then
      echo "server: answering after $((SECONDS - started)) s"
      [ -s "$S/relay/ready" ] || fail "relay not ready: $(cat "$S/relay/out")"
      return 0
    fi
    kill -0 "$RA_SERVER_PID" 2>/dev/null || break
    sleep 0.5
  done
  tail -n 40 "$S/server.log"
  fail "the Puppet server did not answer"
}

# Peak resident memory of the server's JVM.
ra_server_peak() {
  local pid
  pid=$(pgrep -f '^/usr/bin/java .*puppetserver.jar' | head -n 1) || return 0
  echo "server: peak RSS $(awk '/VmHWM/ { printf "%d MiB", $2 / 1024 }' "/proc/$pid/status")"
}

# --- the managed host --------------------------------------------------------

# The agent as an OpenVox install has it: the program at
# /opt/puppetlabs/puppet/bin/puppet (each call's start and end recorded in
# $RA_CALLS as "PID start ARGS" and "PID end STATUS" around the real agent)
# and linked from /opt/puppetlabs/bin, the settings in
# /etc/puppetlabs/puppet/puppet.conf, the ssldir /etc/puppetlabs/puppet/ssl
# and the vardir /opt/puppetlabs/puppet/cache. Nothing named puppet is left
# on the root's PATH.
ra_agent_layout() {
  mkdir -p "$M/opt/puppetlabs/bin" "$M/opt/puppetlabs/puppet/bin" "$M/opt/puppetlabs/puppet/lib" \
    "$M/etc/puppetlabs/puppet" "$M$RA_STATE"
  mv "$M/usr/bin/puppet" "$M/opt/puppetlabs/puppet/lib/puppet"
  cat >"$M/opt/puppetlabs/puppet/bin/puppet" <<EOF
#!/bin/sh
echo "\$\$ start \$*" >>$RA_CALLS
/opt/puppetlabs/puppet/lib/puppet "\$@"
status=\$?
echo "\$\$ end \$status" >>$RA_CALLS
exit \$status
EOF
  chmod 0755 "$M/opt/puppetlabs/puppet/bin/puppet"
  ln -s ../puppet/bin/puppet "$M/opt/puppetlabs/bin/puppet"
  cat >"$M/etc/puppetlabs/puppet/puppet.conf" <<EOF
[main]
certname = $RA_CERTNAME
server = $RA_SERVER
ssldir = /etc/puppetlabs/puppet/ssl
vardir = /opt/puppetlabs/puppet/cache
# As the README advises: no colour codes in what the journal gets.
color = false
EOF
  rm -f "$M/etc/puppet/puppet.conf"
  ln -s /etc/puppetlabs/puppet/puppet.conf "$M/etc/puppet/puppet.conf"
}

# A fresh managed host NAME at $M: the agent enrolled with the server's CA,
# the program at /usr/sbin/tarnwick-cli, the API's CA in the trust bundle,
# stand-ins for apt and apt-get (each call recorded in /var/tmp/tw-apt-calls;
# "upgrade" blocks while /etc/tw-block-upgrade exists, after writing
# /var/tmp/tw-upgrading) and reboot, and only the running kernel in /boot.
ra_host() {  # NAME
  ra_root "$1"
  M=$R
  ra_agent_layout
  if [ -d "$S/agent-ssl" ]; then cp -a "$S/agent-ssl" "$M/etc/puppetlabs/puppet/ssl"; fi
  install -m 0755 "$TW_BIN" "$M/usr/sbin/tarnwick-cli"
  # As the package makes it.
  mkdir -p "$M/var/lib/node_exporter"
  [ -z "${RA_API_CA:-}" ] || cat "$RA_API_CA" >>"$M/etc/ssl/certs/ca-certificates.crt"
  cat >"$M/usr/bin/apt-get" <<'EOF'
#!/bin/sh
echo "$*" >>/var/tmp/tw-apt-calls
case " $* " in
  *" upgrade "*)
    if [ -e /etc/tw-block-upgrade ]; then
      : >/var/tmp/tw-upgrading
      while [ -e /etc/tw-block-upgrade ]; do sleep 0.2; done
    fi
    # What the agent's state was while the packages were upgraded.
    cat /opt/puppetlabs/puppet/cache/state/agent_disabled.lock >/var/tmp/tw-disabled-during-upgrade 2>&1 ;;
esac
exit 0
EOF
  chmod 0755 "$M/usr/bin/apt-get"
  cp "$M/usr/bin/apt-get" "$M/usr/bin/apt"
  printf '#!/bin/sh\necho "$*" >>/var/tmp/tw-reboot-calls\n' >"$M/usr/sbin/reboot"
  chmod 0755 "$M/usr/sbin/reboot"
  touch "$M/boot/vmlinuz-$(uname -r)"
}

# The agent's certificate, key, CA chain and CRL in an agent's ssldir,
# kept for every managed host.
ra_enroll() {
  local d=$S/agent-ssl cert key crl
  cert=$(find "$SRV/etc/puppet" "$SRV/var/lib" -path "*/certs/$RA_CERTNAME.pem" -print -quit)
  key=$(find "$SRV/etc/puppet" "$SRV/var/lib" -path "*/private_keys/$RA_CERTNAME.pem" -print -quit)
  crl=$(find "$SRV/etc/puppet" "$SRV/var/lib" -name ca_crl.pem -print -quit)
  [ -n "$cert" ] && [ -n "$key" ] && [ -n "$crl" ] || fail "no agent certificate, key or CRL on the server"
  mkdir -p "$d/certs" "$d/private_keys" "$d/public_keys" "$d/certificate_requests" "$d/private"
  cp "$RA_CA" "$d/certs/ca.pem"
  cp "$cert" "$d/certs/$RA_CERTNAME.pem"
  cp "$key" "$d/private_keys/$RA_CERTNAME.pem"
  cp "$crl" "$d/crl.pem"
  chmod 0640 "$d/private_keys/$RA_CERTNAME.pem"
  # The agent takes them as its own.
  ra_host enroll
  run_program "puppet ssl verify" ra_in "$M" /opt/puppetlabs/bin/puppet ssl verify
  expect_status 0
}

ra_peers() {
  API_CLIENT_CA=$S/agent-ssl/certs/ca.pem
  mkdir -p "$UPD_STATE"
  cp "$UPD_DIR/trail.py" "$UPD_STATE/trail.py"
  : >"$UPD_STATE/sources"
  : >"$UPD_STATE/trail"
  upd_peers
  RA_API_CA=$S/pki/api-test-ca.crt
}

# tarnwick-cli ARGS... on the managed host; sets STATUS, OUT, ERR.
ra_tw() {
  run_program "tarnwick-cli $*" ra_in "$M" /usr/sbin/tarnwick-cli "$@"
}

# The same in the background: the program's pid in TW_PID.
ra_tw_start() {
  (exec chroot "$M" "${RA_ENV[@]}" /usr/sbin/tarnwick-cli "$@" >"$S/out/stdout" 2>"$S/out/stderr") &
  TW_PID=$!
}

ra_tw_wait() {  # LABEL
  local status=0
  wait "$TW_PID" || status=$?
  program_ended "$1" "$status"
}

# Waits (at most 120 s) until FILE exists in the managed host.
ra_wait_file() {  # FILE
  for _ in $(seq 1 1200); do
    [ ! -e "$M$1" ] || return 0
    sleep 0.1
  done
  fail "no $1 after 120 s"
}

# Waits until the agent call whose arguments match REGEX has started
# (recorded in $RA_CALLS); prints its pid.
ra_wait_call() {  # REGEX
  local line
  for _ in $(seq 1 1200); do
    line=$(grep -E -m1 -- "^[0-9]+ start $1" "$M$RA_CALLS" 2>/dev/null || true)
    if [ -n "$line" ]; then
      echo "${line%% *}"
      return 0
    fi
    sleep 0.05
  done
  fail "no agent call matching /$1/ after 60 s"
}

# The arguments of each agent call, in the order they started.
ra_calls() {
  sed -n 's/^[0-9]* start //p' "$M$RA_CALLS" 2>/dev/null || true
}

# Agent calls that changed its state (--disable, --enable) while another
# such call was still running, one line each.
ra_overlaps() {
  awk '
    $2 == "start" && ($4 == "--disable" || $4 == "--enable") {
      for (p in running) print "started " $4 " while " running[p] " ran"
      running[$1] = $4
    }
    $2 == "end" { delete running[$1] }' "$M$RA_CALLS" 2>/dev/null || true
}

# The body of the last report request equals the summary of the agent's
# own report.
ra_expect_report_sent() {
  local n i body=""
  n=$(api_req count)
  for ((i = n - 1; i >= 0; i--)); do
    if [ "$(api_req field $i target)" = /api/servers/puppet_last_run_report ]; then
      body=$(api_req field $i body)
      break
    fi
  done
  [ -n "$body" ] || fail "no report request"
  expect_eq "$body" "$(/usr/bin/python3 "$TW_REALAGENT/report.py" "$M$RA_REPORT")" "the report sent"
}

ra_report() {  # KEY
  /usr/bin/python3 "$TW_REALAGENT/report.py" "$M$RA_REPORT" "$1"
}

ra_metric() {  # FILE NAME: the value of the series starting with NAME
  awk -v n="$2" 'index($0, n) == 1 { print $NF }' "$M/var/lib/node_exporter/$1"
}

ra_expect_enabled() {
  [ ! -e "$M$RA_DISABLE_LOCK" ] || fail "the agent is left disabled: $(cat "$M$RA_DISABLE_LOCK")"
}

ra_window_closed() {
  api_requests | grep -qE "^PUT /api/window/close/customer/acme/certname/$RA_CERTNAME/"
}

# Starts over with the API's record empty.
ra_api_reset() {
  : >"$API_LOG"
}

# --- scenarios ---------------------------------------------------------------

scenario_report_only() {
  ra_tw run-openvox --environment production
  expect_status 0
  expect_eq "$(ra_calls)" "agent -t --noop --environment production"
  [ ! -e "$M/var/tmp/tw-managed" ] || fail "a report-only run changed the host"
  expect_eq "$(ra_report status)" unchanged
  expect_eq "$(ra_report noop_pending)" True
  expect_eq "$(ra_metric tarnwick_run_openvox.prom tarnwick_run_openvox_agent_exit_status)" 0
  ra_expect_report_sent
  expect_no_match "$ERR" 'level=(WARN|ERROR)'
  # The agent's colour codes stay out of what the collector and the
  # journal get.
  expect_no_match "$OUT" $'\e\\['
}

scenario_enforced() {
  ra_tw run-openvox --enforce --environment production
  expect_status 0
  expect_eq "$(ra_calls)" "agent -t --no-noop --detailed-exitcodes --environment production"
  expect_eq "$(cat "$M/var/tmp/tw-managed")" "managed by the server"
  expect_eq "$(ra_report status)" changed
  expect_eq "$(ra_metric tarnwick_run_openvox.prom tarnwick_run_openvox_agent_exit_status)" 2
  ra_expect_report_sent
  expect_no_match "$ERR" 'level=(WARN|ERROR)'
}

scenario_failing_resource() {
  ra_tw run-openvox --enforce --environment failing
  expect_status 0
  expect_eq "$(cat "$M/var/tmp/tw-changed")" changed
  [ ! -e "$M/var/tmp/tw-failing" ] || fail "the failing resource exists"
  expect_eq "$(ra_report status)" failed
  expect_eq "$(ra_metric tarnwick_run_openvox.prom tarnwick_run_openvox_agent_exit_status)" 6
  ra_expect_report_sent
  expect_match "$ERR" 'level=WARN .*msg="puppet run succeeded, but with failures" status="exit status 6"'
}

scenario_compile_error() {
  ra_tw run-openvox --environment broken
  expect_status 0
  expect_eq "$(ra_metric tarnwick_run_openvox.prom tarnwick_run_openvox_agent_exit_status)" 1
  expect_eq "$(ra_report status)" failed
  ra_expect_report_sent
  expect_match "$ERR" 'level=ERROR .*msg="unable to run the puppet agent" error="exit status 1"'
}

# A server on another port: the agent is told host and port apart, and only
# that port answers there.
scenario_server_host_port() {
  local given
  for given in "$RA_ALT:8141" "https://$RA_ALT:8141/"; do
    : >"$M$RA_CALLS"
    ra_tw run-openvox --environment production --puppet-server "$given"
    expect_status 0
    expect_eq "$(ra_calls)" "agent -t --noop --environment production --server $RA_ALT --serverport 8141"
    expect_eq "$(ra_metric tarnwick_run_openvox.prom tarnwick_run_openvox_agent_exit_status)" 0
    expect_eq "$(ra_report status)" unchanged
    ra_expect_report_sent
    expect_match "$ERR" "msg=\"resolved customer URLs\" prometheus=prom.acme.example puppet_server=$RA_ALT:8141\$"
    expect_no_match "$ERR" 'level=(WARN|ERROR)'
  done
}

# The agent runs and writes no report (disabled by an operator): the summary
# sent is the earlier run's, and the program says so.
scenario_no_report_for_this_run() {
  ra_in "$M" /opt/puppetlabs/bin/puppet agent -t --noop --environment production >/dev/null 2>&1 || true
  local before
  before=$(ra_report time)
  ra_in "$M" /opt/puppetlabs/bin/puppet agent --disable "maintenance by an operator" >/dev/null
  ra_tw run-openvox --environment production
  expect_status 0
  expect_eq "$(ra_report time)" "$before" "the report's time"
  ra_expect_report_sent
  expect_match "$ERR" 'level=WARN .*msg="the agent wrote no report for this run"$'
}

# system-update in an open window: the real pre-flight run, the real
# disable for the upgrade, the real enable.
scenario_system_update() {
  ra_tw system-update
  expect_status 0
  # The enable runs once after the window is closed and once at the end.
  expect_eq "$(ra_calls | uniq)" "agent -t --noop --detailed-exitcodes --environment production
agent --disable $RA_REASON
agent --enable"
  expect_eq "$(cat "$M/var/tmp/tw-disabled-during-upgrade")" "{\"disabled_message\":\"$RA_REASON\"}" \
    "the disable lock during the upgrade"
  expect_match "$(cat "$M/var/tmp/tw-apt-calls")" '^--with-new-pkgs upgrade -y$'
  ra_expect_enabled
  expect_eq "$(ra_report noop)" True "the pre-flight run's report"
  ra_window_closed || fail "the window was not closed"
  expect_no_match "$ERR" 'level=(WARN|ERROR)'
  # What the collector got is plain text.
  grep -q 'lock file not found' "$COLLECTOR_LOG" || fail "the collector got no line"
  ! grep -q $'\e' "$COLLECTOR_LOG" || fail "colour codes reached the collector"
}

# A run of the agent in progress (its lock held by a live agent) is waited
# for: the pre-flight starts after it, so the agent does not skip it.
scenario_wait_for_real_run() {
  ra_in "$M" /opt/puppetlabs/bin/puppet agent -t --no-noop --environment slow \
    >"$S/slow.out" 2>&1 &
  local slow=$!
  ra_wait_file "$RA_RUN_LOCK"
  ra_tw system-update
  local slow_status=0
  wait "$slow" || slow_status=$?
  expect_eq "$slow_status" 2 "the waited-for run's exit status"
  expect_status 0
  # The pre-flight started after the waited-for run ended.
  expect_eq "$(sed -n '2s/^[0-9]* //p;3s/^[0-9]* //p' "$M$RA_CALLS")" "end 2
start agent -t --noop --detailed-exitcodes --environment production"
  ra_window_closed || fail "the window was not closed"
  expect_eq "$(ra_calls | sed -n 2p)" "agent -t --noop --detailed-exitcodes --environment production"
  expect_eq "$(ra_report noop)" True "the last report is the pre-flight's"
  ra_expect_enabled
  expect_no_match "$ERR" 'level=(WARN|ERROR)'
}

# An agent killed with SIGKILL leaves its run lock; the next update goes on
# at once, as the agent itself does.
scenario_stale_run_lock() {
  ra_in "$M" /opt/puppetlabs/bin/puppet agent -t --no-noop --environment slow \
    >"$S/slow.out" 2>&1 &
  local slow=$! agent
  ra_wait_file "$RA_RUN_LOCK"
  agent=$(cat "$M$RA_RUN_LOCK")
  [[ $agent =~ ^[0-9]+$ ]] || fail "the run lock holds no pid: $agent"
  pkill -KILL -P "$agent" || true
  kill -KILL "$agent"
  wait "$slow" || true
  [ -e "$M$RA_RUN_LOCK" ] || fail "the killed agent left no run lock"
  # Bounded: a wait for the dead run would take the window's 600 s.
  run_program "tarnwick-cli system-update (bounded)" \
    timeout 90 chroot "$M" "${RA_ENV[@]}" /usr/sbin/tarnwick-cli system-update
  expect_status 0
  expect_match "$ERR" "level=INFO .*msg=\"the agent's run lock is stale\""
  ra_window_closed || fail "the window was not closed"
  ra_expect_enabled
}

# SIGTERM at points spread over the real disable and enable: the agent is
# never left disabled, and no enable fails.
RA_SIGNAL_TRIES=${RA_SIGNAL_TRIES:-20}
scenario_signal_during_disable_and_enable() {
  local k phase delay pid left=0 failed_enable=0 overlapped=0 wrong_metric=0 tries=0 host
  for ((k = 0; k < RA_SIGNAL_TRIES; k++)); do
    if ((k % 2 == 0)); then phase=--disable; else phase=--enable; fi
    # 0 to 1.35 s after the command started: the real disable and enable
    # take about 1.2 s here.
    delay=$(awk -v i=$((k / 2)) 'BEGIN { printf "%.2f", i * 0.15 }')
    host="signal-$k"
    ra_host "$host"
    ra_api_reset
    ra_tw_start system-update
    pid=$(ra_wait_call "agent $phase")
    sleep "$delay"
    kill -TERM "$TW_PID" 2>/dev/null || true
    ra_tw_wait "system-update, SIGTERM $delay s into $phase"
    # The agent commands it started have ended too.
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
    tries=$((tries + 1))
    if [ -e "$M$RA_DISABLE_LOCK" ]; then
      left=$((left + 1))
      echo "  - left disabled: SIGTERM $delay s into $phase (status $STATUS)"
    fi
    # Whatever the outcome, the metrics tell whether the agent was left off.
    if [ "$(ra_metric tarnwick_system_update.prom tarnwick_system_update_agent_left_disabled)" != \
         "$([ -e "$M$RA_DISABLE_LOCK" ] && echo 1 || echo 0)" ]; then
      wrong_metric=$((wrong_metric + 1))
      echo "  - the metrics misstate the agent's state: SIGTERM $delay s into $phase"
    fi
    if [ -n "$(ra_overlaps)" ]; then
      overlapped=$((overlapped + 1))
      echo "  - $(ra_overlaps | head -n 1): SIGTERM $delay s into $phase"
    fi
    if grep -q 'unable to remove agent disable file and enable puppet agent' <<<"$ERR"; then
      failed_enable=$((failed_enable + 1))
      echo "  - an enable failed: SIGTERM $delay s into $phase"
    fi
    umount -R "$S/roots/$host/root"
  done
  echo "  - signal tally: $tries tries, $left left disabled, $overlapped with an enable and a disable at once, $failed_enable failed enables"
  expect_eq "$left" 0 "tries that left the agent disabled"
  expect_eq "$overlapped" 0 "tries where the enable raced a disable"
  expect_eq "$wrong_metric" 0 "tries whose metrics misstate the agent's state"
  expect_eq "$failed_enable" 0 "tries whose enable failed"
}

# An update killed with SIGKILL during the upgrade leaves the agent disabled
# with the program's own reason; the next update enables it again.
scenario_killed_update_healed() {
  touch "$M/etc/tw-block-upgrade"
  ra_tw_start system-update
  ra_wait_file /var/tmp/tw-upgrading
  kill -KILL "$TW_PID"
  ra_tw_wait "system-update, SIGKILL during the upgrade"
  rm -f "$M/etc/tw-block-upgrade"
  expect_eq "$(cat "$M$RA_DISABLE_LOCK")" "{\"disabled_message\":\"$RA_REASON\"}" \
    "the lock the killed update left"
  : >"$M$RA_CALLS"
  ra_tw system-update
  expect_status 0
  ra_expect_enabled
  expect_match "$(ra_calls)" '^agent --enable$'
  ra_window_closed || fail "the window was not closed"
  expect_eq "$(ra_metric tarnwick_system_update.prom tarnwick_system_update_agent_reenabled_after_dead_run)" 1
}

# --- main -----------------------------------------------------------------------

echo "== setting up"
mkdir -p "$LOWER"
t0=$SECONDS
tar -C "$LOWER" -xf "$tarball"
echo "root: unpacked in $((SECONDS - t0)) s"
ra_server_start
ra_enroll
echo "setup: agent's certificate checked at $((SECONDS - t0)) s"
ra_peers
echo "setup: $((SECONDS - t0)) s"

all=(report_only enforced failing_resource compile_error server_host_port no_report_for_this_run
  system_update wait_for_real_run stale_run_lock signal_during_disable_and_enable
  killed_update_healed)
[ $# -gt 0 ] && run=("$@") || run=("${all[@]}")
for name in "${run[@]}"; do
  declare -F "scenario_$name" >/dev/null || { echo "FAIL $name (no such scenario)"; continue; }
  echo "== scenario $name"
  t=$SECONDS
  ra_host "$name" >/dev/null
  ra_api_reset
  if (set -euo pipefail; "scenario_$name"); then
    echo "PASS $name ($((SECONDS - t)) s)"
  else
    echo "FAIL $name ($((SECONDS - t)) s)"
  fi
  echo "== end $name"
done
ra_server_peak
cp "$S/server.log" "$TW_RESULTS/server.log"
echo "== all scenarios ran ($((SECONDS - t0)) s)"

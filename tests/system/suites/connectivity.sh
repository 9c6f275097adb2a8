# The connectivity check: TCP handshakes with the API host and the two
# customer hosts on port 443, and the metrics file the node exporter reads.
# Driven through connectivity_probe, which calls CheckTCPConnection once.
#
# Hosts (from /etc/hosts): the API host and metrics.test, puppet.test and
# dual.test answer; refused.test has no listener; silent.test drops SYNs;
# v6only.test is ::1 only; nowhere.test does not resolve.

PROBE="$TW_BUILD/tests/connectivity_probe"
PROM=/var/lib/node_exporter/velmora_domains_reachable.prom

# conn_setup [LISTEN_ADDRESS...]: hosts, directory and listeners on port 443
# (by default 127.0.0.2, 127.0.0.3, 127.0.0.4 and ::1).
conn_setup() {
  [ $# -gt 0 ] || set -- 127.0.0.2 127.0.0.3 127.0.0.4 ::1
  API=$("$PROBE" --api-host)
  cat >> /etc/hosts <<EOF
127.0.0.2 $API
127.0.0.3 metrics.test
127.0.0.4 puppet.test
127.0.0.5 refused.test
127.0.0.7 silent.test
::1 dual.test
127.0.0.4 dual.test
::1 v6only.test
EOF
  mkdir -p /var/lib/node_exporter
  cat > "$S/listen.py" <<'EOF'
import selectors, socket, sys
sel = selectors.DefaultSelector()
for addr in sys.argv[2:]:
    s = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, 443))
    s.listen(128)
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ)
open(sys.argv[1], "w").close()
while True:
    for key, _ in sel.select():
        try:
            key.fileobj.accept()[0].close()
        except OSError:
            pass
EOF
  /usr/bin/python3 "$S/listen.py" "$S/listening" "$@" &
  local pid=$!
  for _ in $(seq 1 100); do
    [ -e "$S/listening" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  fail "listeners did not start"
}

# probe METRICS_HOST PUPPET_HOST: runs the probe; STATUS, OUT, ERR as tw sets them.
probe() {
  run_program "connectivity_probe $*" "$PROBE" "$@"
}

# expected_prom "HOST VALUE"...: the file text for these series.
expected_prom() {
  echo "# HELP runPuppet_connectivity Api connectivity status"
  echo "# TYPE runPuppet_connectivity gauge"
  local s
  for s in "$@"; do
    printf 'runPuppet_connectivity{host="%s",port="443"} %s\n' "${s% *}" "${s##* }"
  done | LC_ALL=C sort
}

expect_prom() {
  [ -f "$PROM" ] || fail "no metrics file"
  local want
  want=$(expected_prom "$@")
  expect_eq "$(cat "$PROM")" "$want" "metrics file"
  expect_eq "$(stat -c %a "$PROM")" "644" "metrics file mode"
  expect_eq "$(ls -A /var/lib/node_exporter)" "$(basename "$PROM")" "node_exporter directory"
}

test_all_reachable() {
  conn_setup
  probe metrics.test puppet.test
  expect_status 0
  expect_eq "$OUT" "reachable"
  expect_eq "$ERR" ""
  expect_prom "$API 0" "metrics.test 0" "puppet.test 0"
}

test_failure_does_not_stop_later_probes() {
  conn_setup
  # The API host, probed first, refuses: the two others are still probed
  # (a 0 needs a completed handshake).
  sed -i "s/^127.0.0.2 $API\$/127.0.0.5 $API/" /etc/hosts
  probe metrics.test puppet.test
  expect_status 1
  expect_eq "$OUT" "unreachable"
  expect_prom "$API 1" "metrics.test 0" "puppet.test 0"

  probe metrics.test refused.test
  expect_status 1
  expect_prom "$API 1" "metrics.test 0" "refused.test 1"
}

test_unresolvable_host() {
  conn_setup
  DEBUG=1 probe nowhere.test puppet.test
  expect_status 1
  expect_prom "$API 0" "nowhere.test 1" "puppet.test 0"
  expect_match "$ERR" '"msg":"host is not reachable".*"host":"nowhere.test".*"error":"lookup nowhere.test: '
}

test_silent_host_is_bounded() {
  conn_setup
  silent_on_443 127.0.0.7
  local start end
  start=$(date +%s%N)
  DEBUG=1 probe metrics.test silent.test
  end=$(date +%s%N)
  expect_status 1
  expect_prom "$API 0" "metrics.test 0" "silent.test 1"
  expect_match "$ERR" '"host":"silent.test".*"error":"dial tcp 127.0.0.7:443: i/o timeout"'
  [ $(((end - start) / 1000000)) -lt 10000 ] || fail "silent host took $(((end - start) / 1000000)) ms"
}

test_same_host_twice_is_one_series() {
  conn_setup
  probe puppet.test puppet.test
  expect_status 0
  expect_prom "$API 0" "puppet.test 0"
}

test_host_with_port_probes_the_host_part() {
  conn_setup
  probe metrics.test puppet.test:8140
  expect_status 0
  expect_prom "$API 0" "metrics.test 0" "puppet.test:8140 0"

  probe "[::1]:8140" "::1"
  expect_status 0
  expect_prom "$API 0" "[::1]:8140 0" "::1 0"
}

test_ipv4_preferred() {
  # dual.test lists ::1 first, where nothing listens now; 127.0.0.4 answers.
  conn_setup 127.0.0.2 127.0.0.3 127.0.0.4
  probe dual.test v6only.test
  expect_status 1
  expect_prom "$API 0" "dual.test 0" "v6only.test 1"
}

test_ipv6_only_host() {
  conn_setup
  probe v6only.test puppet.test
  expect_status 0
  expect_prom "$API 0" "puppet.test 0" "v6only.test 0"
}

test_old_file_replaced_atomically() {
  conn_setup
  printf '# stale\nrunPuppet_connectivity{host="gone.test",port="443"} 1\n%02000d\n' 0 > "$PROM"
  chmod 0600 "$PROM"
  local inode_before
  inode_before=$(stat -c %i "$PROM")
  probe metrics.test puppet.test
  expect_status 0
  expect_prom "$API 0" "metrics.test 0" "puppet.test 0"
  [ "$(stat -c %i "$PROM")" != "$inode_before" ] || fail "file rewritten in place, not replaced"
}

test_skip_variable() {
  conn_setup
  local v
  for v in 1 0 false; do
    VELMORA_SKIP_CONNECTIVITY_METRICS=$v probe metrics.test puppet.test
    expect_status 0
    [ ! -e "$PROM" ] || fail "metrics file written with VELMORA_SKIP_CONNECTIVITY_METRICS=$v"
  done
  expect_eq "$(ls -A /var/lib/node_exporter)" "" "node_exporter directory"
  # Skipping does not change the outcome.
  VELMORA_SKIP_CONNECTIVITY_METRICS=yes probe metrics.test refused.test
  expect_status 1
  VELMORA_SKIP_CONNECTIVITY_METRICS='' probe metrics.test puppet.test
  expect_status 0
  expect_prom "$API 0" "metrics.test 0" "puppet.test 0"
}

test_missing_directory_is_only_logged() {
  conn_setup
  rm -rf /var/lib/node_exporter
  probe metrics.test puppet.test
  expect_status 0
  expect_eq "$OUT" "reachable"
  expect_match "$ERR" '^time=[^ ]+ level=WARN source=[^ ]+ msg="failed to write connectivity metrics" error="open /var/lib/node_exporter/velmora_domains_reachable\.prom: no such file or directory"$'
  expect_eq "$(line_count "$ERR")" 1 "log lines"
  [ ! -e /var/lib/node_exporter ] || fail "directory created"
}

test_node_exporter_reads_the_file() {
  conn_setup
  probe metrics.test 'odd"host\name'
  expect_status 1
  local scrape
  scrape=$(node_exporter_scrape)
  grep -E '^(node_textfile_scrape_error|runPuppet_connectivity)' <<<"$scrape"
  expect_match "$scrape" '^node_textfile_scrape_error 0$'
  expect_match "$scrape" "^runPuppet_connectivity\\{host=\"${API//./\\.}\",port=\"443\"\\} 0$"
  expect_match "$scrape" '^runPuppet_connectivity\{host="metrics\.test",port="443"\} 0$'
  expect_match "$scrape" '^runPuppet_connectivity\{host="odd\\"host\\\\name",port="443"\} 1$'
  expect_match "$scrape" '^# HELP runPuppet_connectivity Api connectivity status$'
  expect_match "$scrape" '^# TYPE runPuppet_connectivity gauge$'
}

# Remote-logged command execution through halvet_probe against the stand-in
# collector (reached through the stand-in API's ALPN routing on
# <api-host>:443): what the collector receives, the run's result and
# notification, and that a missing, distrusted, slow or stuck collector
# neither changes the result nor holds the command.

# shellcheck source=../standins/api/api.sh
source "$TW_SYSTEST/standins/api/api.sh"
# shellcheck source=../standins/collector/collector.sh
source "$TW_SYSTEST/standins/collector/collector.sh"

NOTIFY_PATH="/api/servers/install-script-failure/certname/$API_CERTNAME"

notify_ok() {
  api_script '[{"method":"PUT","path_prefix":"/api/servers/install-script-failure/","status":200,"body":"{}"}]'
}

# expect_notified N: exactly N requests reached the API, each the failure
# notification for the certname.
expect_notified() {
  expect_eq "$(api_req count)" "$1" "requests to the API"
  local i
  for ((i = 0; i < $1; i++)); do
    expect_eq "$(api_req field $i method) $(api_req field $i path)?$(api_req field $i query)" \
      "PUT $NOTIFY_PATH?token=" "notification $i"
  done
}

# expect_call N HOW: call N ended HOW ("closed" or "cancelled") and carried
# the certname.
expect_call() {
  collector_wait_end "$1"
  expect_eq "$(collector_req call "$1" how)" "$2" "how call $1 ended"
  expect_eq "$(collector_req call "$1" cert)" "[\"$API_CERTNAME\"]" "certname metadata of call $1"
  if [ "$2" = closed ]; then
    expect_eq "$(collector_req call "$1" half_closed)" true "half-close of call $1"
  fi
}

# The lines of call N (on PIPE) must equal the file WANT, byte for byte.
expect_lines() {  # N PIPE WANT
  collector_req lines "$1" "$2" > "$S/out/got.$2"
  cmp -s "$S/out/got.$2" "$3" ||
    fail "lines of call $1 on $2 differ: $(diff "$S/out/got.$2" "$3" | head -20)"
}

# Number of DEBUG records in ERR about the stream failing.
stream_debug_records() {
  /usr/bin/python3 -c '
import json, sys
msgs = {"failed to connect to halvet server", "failed to initialize log stream",
        "failed to send", "failed to close log stream"}
n = 0
for text in sys.stdin:
    try:
        r = json.loads(text)
    except ValueError:
        continue
    if isinstance(r, dict) and r.get("level") == "DEBUG" and r.get("msg") in msgs:
        n += 1
print(n)' <<<"$ERR"
}

# $S/sync TEXT: prints TEXT and waits (at most 10 s) until the collector has
# recorded it, so that a command ending right after it has a call open at
# the collector whatever the result.
make_sync() {
  cat > "$S/sync" <<EOF
#!/bin/bash
echo "\$1"
for i in \$(seq 100); do
  grep -qF "\"line\":\"\$1\"" "$COLLECTOR_LOG" && exit 0
  sleep 0.1
done
EOF
  chmod 0755 "$S/sync"
}

# %q of a command line without control characters.
quoted() {
  printf '"%s"' "$(sed 's/[\\"]/\\&/g' <<<"$1")"
}

test_lines_arrive_in_order_per_pipe() {
  collector_start
  notify_ok
  local start end
  start=$(date +%s)
  halvet --notify 'printf "out1\n\nout2\n"; printf "err1\n\nerr2\n" >&2;' \
    'seq 1 3000; seq 1 3000 | sed s/^/e/ >&2; printf "a\r\nb"'
  end=$(date +%s)
  expect_status 0
  # The command's output goes to the collector only.
  expect_eq "$OUT" "RESULT "
  expect_eq "$(collector_req calls)" 1 "calls"
  expect_call 0 closed
  { printf 'out1\n\nout2\n'; seq 1 3000; printf 'a\nb\n'; } > "$S/out/want.stdout"
  { printf 'err1\n\nerr2\n'; seq 1 3000 | sed s/^/e/; } > "$S/out/want.stderr"
  expect_lines 0 stdout "$S/out/want.stdout"
  expect_lines 0 stderr "$S/out/want.stderr"
  expect_eq "$(collector_req pipes 0 | sort | uniq -c | tr -s ' ' | tr '\n' ,)" \
    " 3003 stderr, 3005 stdout," "pipes"
  expect_eq "$(collector_req call 0 messages)" 6008 "messages"
  # Unix seconds taken while the run was under way.
  local ts
  ts=$(collector_req timestamps 0)
  [ "${ts% *}" -ge "$start" ] && [ "${ts#* }" -le "$end" ] ||
    fail "line timestamps $ts outside the run [$start, $end]"
  expect_notified 0
}

test_command_words_stdin_and_descriptors() {
  collector_start
  # Words are joined with single spaces and the line run by bash -c: the
  # shell, not the program, sees quotes and collapses the double space.
  halvet echo 'two  spaces' '"quoted  words";' 'readlink /proc/self/fd/0;' \
    'ls /proc/self/fd | tr "\n" " "; echo "[$0]"' <"$TW_SYSTEST/run.sh"
  expect_status 0
  expect_eq "$OUT" "RESULT "
  expect_call 0 closed
  # stdin is the null device, not ours; no descriptor of the client leaks
  # into the child (ls sees 0-2 and its own directory).
  printf 'two spaces quoted  words\n/dev/null\n0 1 2 3 [/bin/bash]\n' > "$S/out/want"
  expect_lines 0 stdout "$S/out/want"
}

test_silent_command_is_an_empty_closed_call() {
  collector_start
  notify_ok
  halvet --notify true
  expect_status 0
  expect_eq "$OUT" "RESULT "
  expect_eq "$(collector_req calls)" 1 "calls"
  expect_call 0 closed
  expect_eq "$(collector_req call 0 messages)" 0 "messages"
  expect_notified 0
}

test_exit_codes_and_signals() {
  collector_start
  notify_ok
  make_sync
  # command | ID | cause of the failure ("" = success)
  local rows=(
    "exit 0 # puppet agent||"
    "exit 2 # puppet agent||"
    "exit 6 # puppet agent||"
    "exit 4 # puppet agent||exit status 4"
    "exit 4 # puppet agent|turrisos|"
    "exit 6 # puppet agent|turrisos|"
    "exit 4 # puppet agent|TurrisOS|exit status 4"
    "exit 1 # puppet agent|turrisos|exit status 1"
    "exit 255 # puppet agent||exit status 255"
    "exit 0||"
    "exit 2||exit status 2"
    "exit 2 # Puppet agent||exit status 2"
    "exit 2 # puppet-agent||exit status 2"
    "echo \"x\\y\" >&2; exit 3||exit status 3"
    "kill -KILL \$\$ # puppet agent||signal: killed"
    "kill -TERM \$\$||signal: terminated"
  )
  local row cmd id cause n=0 failures=0 words
  for row in "${rows[@]}"; do
    cmd=${row%%|*}
    id=${row#*|}
    id=${id%%|*}
    cause=${row##*|}
    cmd="$S/sync row$n; $cmd"
    if [ -n "$id" ]; then export ID=$id; else unset ID; fi
    read -ra words <<<"$cmd"
    halvet --notify "${words[@]}"
    unset ID
    if [ -z "$cause" ]; then
      expect_status 0
      expect_eq "$OUT" "RESULT " "result of [$cmd] ID=[$id]"
      expect_call $n closed
    else
      expect_status 1
      expect_eq "$OUT" "FAILED command $(quoted "$cmd") failed: $cause" "result of [$cmd] ID=[$id]"
      expect_call $n cancelled
      failures=$((failures + 1))
    fi
    expect_eq "$(collector_req lines $n stdout)" "row$n" "lines of [$cmd]"
    # One notification per failure, sent before the run returns.
    expect_eq "$(api_req count)" $failures "notifications after [$cmd] ID=[$id]"
    n=$((n + 1))
  done
  expect_eq "$(collector_req calls)" $n "calls"
  expect_notified $failures
}

# The command runs to its end with its own result, and the failure to
# stream is one DEBUG record, whatever keeps the collector out of reach.
unreachable_collector_runs() {  # NOTIFIED: whether the API can be reached
  halvet --debug --notify 'seq 1 500; seq 1 500 >&2; echo done > '"$S/out/ran"
  expect_status 0
  expect_eq "$OUT" "RESULT "
  expect_eq "$(cat "$S/out/ran")" "done" "end of the command"
  expect_eq "$(stream_debug_records)" 1 "DEBUG records about the stream"

  halvet --debug --notify 'seq 1 500 >&2; echo done > '"$S/out/ran2;" 'exit 3'
  expect_status 1
  expect_eq "$OUT" "FAILED command \"seq 1 500 >&2; echo done > $S/out/ran2; exit 3\" failed: exit status 3"
  expect_eq "$(cat "$S/out/ran2")" "done" "end of the command"
  expect_eq "$(stream_debug_records)" 1 "DEBUG records about the stream"
  if [ "$1" = 1 ]; then expect_notified 1; fi
}

test_collector_down() {
  collector_start --down
  notify_ok
  unreachable_collector_runs 1
  [ "$(api_req events grpc_backend_error)" -ge 1 ] || fail "no connection reached the backend"
}

test_collector_untrusted_certificate() {
  collector_start --rogue-cert
  notify_ok
  unreachable_collector_runs 1
  [ "$(api_req events grpc_routed)" -ge 1 ] || fail "no connection reached the collector"
  expect_eq "$(collector_req calls)" 0 "calls"
}

test_api_and_collector_untrusted() {
  collector_start --untrusted
  unreachable_collector_runs 0
  expect_eq "$(collector_req calls)" 0 "calls"
  expect_eq "$(api_req count)" 0 "requests to the API"
}

test_collector_refusing_h2() {
  api_standin_start
  notify_ok
  unreachable_collector_runs 1
  [ "$(api_req events grpc_refused)" -ge 1 ] || fail "no gRPC connection was refused"
}

test_long_lines_are_forwarded_in_pieces() {
  collector_start
  # 1 MiB of characters of every UTF-8 width, so that a cut at a fixed byte
  # count would split characters; one line that just fits the reader's
  # buffer and one a byte too long.
  /usr/bin/python3 - "$S" <<'EOF'
import sys
d = sys.argv[1]
big = ("a\u00e4\u20ac\U0001f600" * 104858).encode()
open(d + "/big", "wb").write(big)
open(d + "/fits", "wb").write(b"x" * 65535)
open(d + "/over", "wb").write(b"y" * 65536)
open(d + "/big2", "wb").write(b"z" * (1 << 20))
EOF
  halvet "echo before; cat $S/big; echo; echo middle; cat $S/fits; echo; cat $S/over; echo;" \
    "echo after; echo e-before >&2; cat $S/big2 >&2; echo >&2; echo e-after >&2"
  expect_status 0
  expect_eq "$OUT" "RESULT "
  expect_call 0 closed
  collector_req lines 0 stdout > "$S/out/got.stdout"
  collector_req lines 0 stderr > "$S/out/got.stderr"
  /usr/bin/python3 - "$S" <<'EOF' || fail "long lines were not forwarded as pieces of the line"
import sys
d = sys.argv[1]
def read(name):
    return open(d + "/" + name, "rb").read()
def pieces(lines, first, last):
    i, j = lines.index(first), lines.index(last)
    return lines[i + 1:j]
out = read("out/got.stdout").split(b"\n")[:-1]
err = read("out/got.stderr").split(b"\n")[:-1]
ok = True
def check(what, cond):
    global ok
    if not cond:
        print("long lines:", what, file=sys.stderr)
        ok = False
check("stdout starts with before and ends with after", out[0] == b"before" and out[-1] == b"after")
check("stderr starts with e-before and ends with e-after", err[0] == b"e-before" and err[-1] == b"e-after")
for name, ps in (("big", pieces(out, b"before", b"middle")), ("big2", pieces(err, b"e-before", b"e-after"))):
    check(name + ": pieces of at most 65,535 bytes", len(ps) > 1 and all(len(p) <= 65535 for p in ps))
    check(name + ": the pieces make up the line", b"".join(ps) == read(name))
rest = pieces(out, b"middle", b"after")
check("a line of 65,535 bytes arrives whole", rest[:1] == [read("fits")])
check("a line of 65,536 bytes arrives in pieces", len(rest) > 2 and b"".join(rest[1:]) == read("over")
      and all(len(p) <= 65535 for p in rest[1:]))
sys.exit(0 if ok else 1)
EOF
}

test_slow_collector_gets_every_line() {
  collector_start --read-delay-ms 20
  halvet 'seq 1 100; seq 1 50 >&2'
  expect_status 0
  expect_eq "$OUT" "RESULT "
  expect_call 0 closed
  seq 1 100 > "$S/out/want.stdout"
  seq 1 50 > "$S/out/want.stderr"
  expect_lines 0 stdout "$S/out/want.stdout"
  expect_lines 0 stderr "$S/out/want.stderr"
}

test_collector_that_stops_reading_does_not_hold_the_command() {
  collector_start --stop-reading-after 1000
  # 20 MB: far more than the transport's flow-control windows take in.
  halvet --debug "seq -f %0100g 1 200000; seq -f %0100g 1 1000 >&2; echo done > $S/out/ran"
  expect_status 0
  expect_eq "$OUT" "RESULT "
  expect_eq "$(cat "$S/out/ran")" "done" "end of the command"
  expect_call 0 cancelled
  expect_eq "$(collector_req call 0 messages)" 1000 "messages read"
}

test_lone_line_is_sent_during_a_pause() {
  collector_start
  # The command pauses until the test has seen both lone lines at the
  # collector (or 30 s have passed), then prints one more.
  timeout -k 5 120 "$HALVET_PROBE" --certname "$API_CERTNAME" \
    "echo one; echo err-one >&2; for i in \$(seq 300); do [ -e $S/go ] && break; sleep 0.1; done;" \
    "echo two" >"$S/out/bg.stdout" 2>"$S/out/bg.stderr" &
  local pid=$! seen=0
  for _ in $(seq 200); do
    if collector_req has 0 one && collector_req has 0 err-one; then
      seen=1
      break
    fi
    sleep 0.1
  done
  touch "$S/go"
  wait $pid
  # shellcheck disable=SC2034 # read by lib.sh's expect_status
  STATUS=$?
  [ $seen = 1 ] || fail "lines written before a pause did not reach the collector during it"
  expect_status 0
  expect_eq "$(cat "$S/out/bg.stdout")" "RESULT "
  expect_call 0 closed
  expect_eq "$(collector_req lines 0 stdout | tr '\n' ' ')" "one two " "stdout lines"
  expect_eq "$(collector_req lines 0 stderr)" "err-one" "stderr lines"
}

test_many_lines_to_a_direct_collector() {
  # No relay: the collector itself on <api-host>:443.
  collector_start --direct --count-only
  halvet 'seq -f %0100g 1 200000; seq -f %099g 1 50000 >&2'
  expect_status 0
  expect_eq "$OUT" "RESULT "
  expect_call 0 closed
  expect_eq "$(collector_req call 0 messages)" 250000 "messages"
  expect_eq "$(collector_req call 0 bytes)" 24950000 "bytes"
}

test_python_collector_gets_every_line() {
  # A second, independent gRPC server: Python's grpcio, over TLS through the
  # API's ALPN routing like the other.
  collector_start --python
  notify_ok
  halvet 'printf "out1\n\nout2 \xc3\xa9\n"; seq 1 2000; seq 1 1000 | sed s/^/e/ >&2; printf "a\r\nb"'
  expect_status 0
  expect_eq "$OUT" "RESULT "
  expect_call 0 closed
  { printf 'out1\n\nout2 \xc3\xa9\n'; seq 1 2000; printf 'a\nb\n'; } > "$S/out/want.stdout"
  seq 1 1000 | sed s/^/e/ > "$S/out/want.stderr"
  expect_lines 0 stdout "$S/out/want.stdout"
  expect_lines 0 stderr "$S/out/want.stderr"
  expect_eq "$(collector_req call 0 messages)" 3005 "messages"

  # A failed command cancels its call there too.
  make_sync
  halvet --notify "$S/sync synced; exit 3"
  expect_status 1
  expect_call 1 cancelled
  expect_eq "$(collector_req lines 1 stdout)" synced "lines of the failed run"
  expect_notified 1
}

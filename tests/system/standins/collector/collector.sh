# Stand-in log collector for system tests; sourced after api.sh, inside the
# test's sandbox.
#
#   collector_start [--down] [--rogue-cert] [--untrusted] [--direct] [OPTION...]
#       Starts the stand-in API with its gRPC backend pointing at a collector
#       on 127.0.0.21:4443 that presents the API host's certificate (so the
#       client sees it on <api-host>:443 through the API's ALPN routing), and
#       starts the collector. OPTIONs go to the collector (--read-delay-ms N,
#       --stop-reading-after N, --count-only).
#         --down        start no collector: nothing listens on the backend
#         --rogue-cert  the collector's certificate comes from a CA nobody
#                       trusts (the API's stays trusted)
#         --untrusted   the API stand-in's own --untrusted (API and collector)
#         --direct      no stand-in API: the collector itself listens on port
#                       443 of the production API host (for throughput runs)
#         --python      the Python grpcio collector (collector.py) in place of
#                       the C++ one (it takes only --count-only of the OPTIONs)
#   collector_req OP ARGS...   reads the collector's record (see records.py)
#   collector_wait_end N       waits (at most 20 s) until call N has ended
#   halvet OPTION... WORD...   runs halvet_probe --certname $API_CERTNAME
#                              (bounded); sets STATUS, OUT, ERR like tw

COLLECTOR_DIR_SRC="$TW_SYSTEST/standins/collector"
COLLECTOR_BIN="$TW_BUILD/tests/collector"
HALVET_PROBE="$TW_BUILD/tests/halvet_probe"
COLLECTOR_BACKEND=127.0.0.21:4443
COLLECTOR_DIR=""
COLLECTOR_LOG=""

collector_start() {
  local down=0 rogue=0 direct=0 api_opts=() opts=() server=("$COLLECTOR_BIN")
  while [ $# -gt 0 ]; do
    case $1 in
      --down) down=1 ;;
      --rogue-cert) rogue=1 ;;
      --untrusted) api_opts+=(--untrusted) ;;
      --direct) direct=1 ;;
      --python) server=(/usr/bin/python3 "$COLLECTOR_DIR_SRC/collector.py") ;;
      *) opts+=("$1") ;;
    esac
    shift
  done
  [ -x "$COLLECTOR_BIN" ] || fail "no collector at $COLLECTOR_BIN; build target collector"
  COLLECTOR_DIR="$S/collector"
  COLLECTOR_LOG="$COLLECTOR_DIR/log.jsonl"
  mkdir -p "$COLLECTOR_DIR"
  : > "$COLLECTOR_LOG"

  local prod listen=$COLLECTOR_BACKEND
  prod=$(api_host)
  if [ $direct = 1 ]; then
    make_ca api-test-ca
    make_cert api-test-ca "$prod"
    trust_ca api-test-ca
    printf '127.0.0.11 %s\n' "$prod" >> /etc/hosts
    listen=127.0.0.11:443
  else
    api_standin_start "${api_opts[@]}" --grpc-backend "$COLLECTOR_BACKEND"
  fi
  [ $down = 1 ] && return 0

  local cert="$S/pki/$prod.crt" key="$S/pki/$prod.key"
  if [ $rogue = 1 ]; then
    # Same name, signed by a CA outside the trust bundle.
    local d="$COLLECTOR_DIR/pki"
    mkdir -p "$d"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
      -subj "/CN=collector-rogue-ca" -keyout "$d/ca.key" -out "$d/ca.crt" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$prod" \
      -keyout "$d/server.key" -out "$d/server.csr" 2>/dev/null
    openssl x509 -req -in "$d/server.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" \
      -CAcreateserial -days 2 -extfile <(printf 'subjectAltName=DNS:%s\n' "$prod") \
      -out "$d/server.crt" 2>/dev/null
    cert="$d/server.crt"
    key="$d/server.key"
  fi
  "${server[@]}" --listen "$listen" --cert "$cert" --key "$key" \
    --log "$COLLECTOR_LOG" --ready "$COLLECTOR_DIR/ready" "${opts[@]}" \
    >"$COLLECTOR_DIR/collector.out" 2>&1 &
  wait_ready "$COLLECTOR_DIR/ready" "$COLLECTOR_DIR/collector.out" "stand-in collector did not start"
}

collector_req() {
  /usr/bin/python3 "$COLLECTOR_DIR_SRC/records.py" "$COLLECTOR_LOG" "$@"
}

collector_wait_end() {
  for _ in $(seq 1 200); do
    collector_req ended "$1" && return 0
    sleep 0.1
  done
  fail "collector call $1 did not end"
}

halvet() {
  [ -x "$HALVET_PROBE" ] || fail "no halvet_probe at $HALVET_PROBE; build target halvet_probe"
  local flags=()
  while [ $# -gt 0 ]; do
    case $1 in
      --debug | --notify) flags+=("$1"); shift ;;
      *) break ;;
    esac
  done
  run_program "halvet_probe ${flags[*]} $*" timeout -k 5 120 \
    "$HALVET_PROBE" "${flags[@]}" --certname "$API_CERTNAME" "$@"
}

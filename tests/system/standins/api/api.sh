# Stand-in management API for system tests; sourced after lib.sh, inside the
# test's sandbox.
#
#   api_standin_start [--untrusted] [--grpc-backend HOST:PORT]
#       Makes the test CAs and certificates, installs the agent's certificate
#       and key for $API_CERTNAME, maps the production and beta API hosts to
#       127.0.0.11 and 127.0.0.12 in /etc/hosts and starts the stand-in on
#       port 443 of both. --untrusted: its certificate comes from a CA that
#       the system bundle does not trust. With API_CLIENT_CA set, clients are
#       verified against that CA (a real Puppet CA, say) and no agent
#       certificate is installed.
#   api_script JSON            the replies (see server.py)
#   api_req ARGS...            reads the request record (see requests.py)
#   probe OPERATION ARGS...    runs api_probe as $API_CERTNAME; sets STATUS,
#                              OUT, ERR like tw; every probe's output is also
#                              kept in $S/out/probes
#   api_host [beta]            the API host name the program is built with

API_STANDIN_DIR="$TW_SYSTEST/standins/api"
API_PROBE="$TW_BUILD/tests/api_probe"
API_CERTNAME=${API_CERTNAME:-web1.acme.example}
API_DIR=""
API_LOG=""
API_SCRIPT=""

api_host() {
  local url
  if [ "${1:-}" = beta ]; then
    url=$(VELMORA_ENV=1 "$API_PROBE" url)
  else
    url=$(env -u VELMORA_ENV "$API_PROBE" url)
  fi
  url=${url#RESULT https://}
  url=${url%%/*}
  echo "${url%%:*}"
}

api_standin_start() {
  local untrusted=0 grpc=()
  while [ $# -gt 0 ]; do
    case $1 in
      --untrusted) untrusted=1 ;;
      --grpc-backend) grpc=(--grpc-backend "$2"); shift ;;
      *) fail "api_standin_start: unknown option $1" ;;
    esac
    shift
  done
  [ -x "$API_PROBE" ] || fail "no api_probe at $API_PROBE; build target api_probe"
  API_DIR="$S/api"
  API_LOG="$API_DIR/requests.jsonl"
  API_SCRIPT="$API_DIR/script.json"
  mkdir -p "$API_DIR"
  echo '[]' > "$API_SCRIPT"

  local prod beta
  prod=$(api_host)
  beta=$(api_host beta)
  make_ca api-test-ca
  make_cert api-test-ca "$prod" "DNS:$beta"
  if [ $untrusted = 1 ]; then
    make_ca api-rogue-ca
    make_cert api-rogue-ca "$prod" "DNS:$beta"
  else
    trust_ca api-test-ca
  fi
  local client_ca=${API_CLIENT_CA:-}
  if [ -z "$client_ca" ]; then
    make_ca puppet-test-ca
    install_agent_cert puppet-test-ca "$API_CERTNAME"
    client_ca=$S/pki/puppet-test-ca.crt
  fi
  printf '127.0.0.11 %s\n127.0.0.12 %s\n' "$prod" "$beta" >> /etc/hosts

  /usr/bin/python3 "$API_STANDIN_DIR/server.py" \
    --listen 127.0.0.11:443 --listen 127.0.0.12:443 \
    --cert "$S/pki/$prod.crt" --key "$S/pki/$prod.key" \
    --client-ca "$client_ca" \
    --script "$API_SCRIPT" --log "$API_LOG" --ready "$API_DIR/ready" "${grpc[@]}" \
    >"$API_DIR/server.out" 2>&1 &
  wait_ready "$API_DIR/ready" "$API_DIR/server.out" "stand-in API did not start"
}

api_script() {
  printf '%s\n' "$1" > "$API_SCRIPT"
}

api_req() {
  /usr/bin/python3 "$API_STANDIN_DIR/requests.py" "$API_LOG" "$@"
}

# "METHOD TARGET" of every request the API received, one per line.
api_requests() {
  local n i
  n=$(api_req count)
  for ((i = 0; i < n; i++)); do
    echo "$(api_req field $i method) $(api_req field $i target)"
  done
}

# What api_requests lists after a whole run-openvox in agent mode.
api_run_openvox_requests() {
  echo "GET /api/customer/settings/acme
PUT /api/servers/ping
GET /api/servers/environment/certname/$API_CERTNAME
PUT /api/servers/puppet_last_run_report"
}

probe() {
  run_program "api_probe $*" "$API_PROBE" --certname "$API_CERTNAME" "$@"
}

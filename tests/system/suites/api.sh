# The management API client against the stand-in API, through api_probe:
# what goes over the wire, which replies are accepted, and how failures show.

# shellcheck source=../standins/api/api.sh
source "$TW_SYSTEST/standins/api/api.sh"

REPORT=/opt/puppetlabs/puppet/cache/state/last_run_report.yaml
KEY_DIR=/etc/puppetlabs/puppet/ssl/private_keys
CERT_DIR=/etc/puppetlabs/puppet/ssl/certs

# An error envelope as the API sends it.
envelope() {  # error_text resolution
  printf '{"status":400,"success":false,"data":"","message":"","error_text":"%s","resolution":"%s"}' "$1" "$2"
}

# JSON string of $1 (for embedding reply bodies in a script).
json_string() {
  /usr/bin/python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$1"
}

support_email() {
  sed -n 's/.*kSupportEmail = "\(.*\)";/\1/p' "$TW_BUILD/generated/buildinfo.h"
}

test_ping_request_shape() {
  api_standin_start
  api_script '[{"method":"PUT","path":"/api/servers/ping","status":500,"body":"<html>oops</html>"}]'
  probe ping
  expect_status 0
  expect_eq "$OUT" "RESULT "
  expect_eq "$ERR" ""
  expect_eq "$(api_req count)" 1
  expect_eq "$(api_req field 0 method)" PUT
  expect_eq "$(api_req field 0 target)" /api/servers/ping
  expect_eq "$(api_req field 0 version)" HTTP/1.1
  # Exactly these headers: the content type even without a body.
  expect_eq "$(api_req header-names 0 | sort | tr '\n' ' ')" "Content-Length Content-Type Host "
  expect_eq "$(api_req header 0 Content-Type)" application/json
  expect_eq "$(api_req header 0 Content-Length)" 0
  expect_eq "$(api_req field 0 body)" ""
  expect_eq "$(api_req field 0 client_subject)" "CN=$API_CERTNAME"
  expect_eq "$(api_req field 0 alpn)" http/1.1
}

test_velmora_env_selects_the_api() {
  api_standin_start
  api_script '[{"status":204}]'
  local prod beta n=0 value want
  prod=$(api_host)
  beta=$(api_host beta)
  [ "$prod" != "$beta" ] || fail "production and beta hosts are the same: $prod"
  # value|expected host; "unset" leaves the variable out.
  for row in "unset|$prod" "1|$beta" "|$prod" "0|$prod" "true|$prod" "01|$prod" "1 |$prod" " 1|$prod"; do
    value=${row%%|*}
    want=${row#*|}
    if [ "$value" = unset ]; then unset VELMORA_ENV; else export VELMORA_ENV="$value"; fi
    probe ping
    expect_status 0
    expect_eq "$(api_req field $n sni)" "$want" "host for VELMORA_ENV=[$value]"
    expect_eq "$(api_req header $n Host)" "$want" "Host header for VELMORA_ENV=[$value]"
    n=$((n + 1))
  done
  unset VELMORA_ENV
  expect_eq "$(api_req field 1 local)" 127.0.0.12:443
}

test_last_run_report_bodies() {
  api_standin_start
  api_script '[{"method":"PUT","path":"/api/servers/puppet_last_run_report","status":204}]'
  mkdir -p "$(dirname "$REPORT")"

  # No report yet.
  probe report
  expect_status 0
  expect_eq "$(api_req field 0 body)" \
    '{"time":"","status":"","transaction_completed":false,"is_last_run_yaml_file_not_present":true}'
  expect_eq "$(api_req header 0 Content-Type)" application/json

  # A report written by the agent (tagged Ruby object, hundreds of keys).
  cp "$TW_ROOT/src/api/testdata/last_run_report_failed.yaml" "$REPORT"
  chmod 0640 "$REPORT"
  probe report
  expect_status 0
  expect_eq "$(api_req field 1 body)" \
    '{"time":"2026-12-15T06:24:17.875356866+00:00","status":"failed","transaction_completed":true,"is_last_run_yaml_file_not_present":false}'
  expect_eq "$(api_req field 1 method)" PUT
  expect_eq "$(api_req header 1 Content-Length)" "$(api_req field 1 body | tr -d '\n' | wc -c)"

  # Present but empty.
  : > "$REPORT"
  probe report
  expect_status 0
  expect_eq "$(api_req field 2 body)" \
    '{"time":"","status":"","transaction_completed":false,"is_last_run_yaml_file_not_present":false}'
}

test_last_run_report_unusable_file_sends_nothing() {
  api_standin_start
  api_script '[{"status":204}]'
  mkdir -p "$(dirname "$REPORT")"
  # Not a mapping.
  printf -- '- a\n- b\n' > "$REPORT"
  probe report
  expect_status 1
  expect_match "$ERR" 'level=ERROR .*msg="failed to unmarshal last run report yaml" error='
  # Not YAML at all.
  printf 'time: [unclosed\n' > "$REPORT"
  probe report
  expect_status 1
  expect_match "$ERR" 'msg="failed to unmarshal last run report yaml"'
  # Cannot be read (a directory in its place).
  rm -f "$REPORT"
  mkdir "$REPORT"
  probe report
  expect_status 1
  expect_match "$ERR" 'msg="failed to read last run report" error="read /opt/puppetlabs/puppet/cache/state/last_run_report.yaml: not a regular file"$'
  # Cannot even be looked up.
  rm -rf "$(dirname "$REPORT")"
  touch "$(dirname "$REPORT")"
  probe report
  expect_status 1
  expect_match "$ERR" 'msg="failed to stat last run report" error=".*not a directory"'
  expect_eq "$(api_req count)" 0
}

test_last_run_report_accepts_only_204() {
  api_standin_start
  api_script "[{\"status\":200,\"times\":1,\"body\":\"{}\"},
               {\"status\":422,\"times\":1,\"body\":$(json_string "$(envelope "report rejected" "check the agent")")}]"
  probe report
  expect_status 1
  expect_eq "$OUT" "FAILED failed to inform about latest puppet run status"
  expect_match "$ERR" 'msg="failed to inform about latest puppet run status" http_status=200 response=\{\}'
  probe report
  expect_status 1
  expect_eq "$OUT" "error: report rejected, resolution: check the agent
FAILED report rejected"
  expect_eq "$ERR" ""
}

test_server_environment() {
  api_standin_start
  local ok='{"status":200,"success":true,"data":{"certname":"web1.acme.example","environment":"feature_x"}}'
  api_script "[{\"path_prefix\":\"/api/servers/environment/certname/web1\",\"status\":200,\"body\":$(json_string "$ok")},
               {\"path_prefix\":\"/api/servers/environment/certname/empty\",\"status\":200,\"body\":\"{\\\"data\\\":{\\\"environment\\\":\\\"\\\"}}\"},
               {\"path_prefix\":\"/api/servers/environment/certname/html\",\"status\":200,\"body\":\"<html>login</html>\"},
               {\"path_prefix\":\"/api/servers/environment/certname/cut\",\"status\":200,\"body\":\"{\\\"data\\\":\",\"content_length\":500},
               {\"path_prefix\":\"/api/servers/environment/certname/gone\",\"status\":404,\"body\":$(json_string "$(envelope nope later)")}]"
  probe environment web1.acme.example
  expect_status 0
  expect_eq "$OUT" "RESULT feature_x"
  expect_eq "$(api_req field 0 method)" GET
  expect_eq "$(api_req field 0 target)" /api/servers/environment/certname/web1.acme.example
  expect_eq "$(api_req header 0 Content-Type)" application/json

  probe environment empty
  expect_status 0
  expect_eq "$OUT" "RESULT "

  # 404: the status alone, nothing printed, the body not decoded.
  probe environment gone
  expect_status 1
  expect_eq "$OUT" "FAILED unexpected status code fetching the puppet environment: 404"

  probe environment html
  expect_status 1
  expect_match "$OUT" '^FAILED failed to decode the puppet environment: .+'

  probe environment cut
  expect_status 1
  expect_match "$OUT" '^FAILED failed to decode the puppet environment: .+'
}

test_path_values_stay_in_their_segment() {
  api_standin_start
  api_script '[{"status":200,"body":"{\"data\":{\"environment\":\"x\"}}"}]'
  local row value want n=0
  for row in "../../servers/ping|..%2F..%2Fservers%2Fping" "..|%2E%2E" "a?b#c|a%3Fb%23c" \
    "a b|a%20b" "web1.acme.example|web1.acme.example"; do
    value=${row%%|*}
    want=${row#*|}
    probe environment "$value"
    expect_status 0
    expect_eq "$(api_req field $n target)" "/api/servers/environment/certname/$want" "path for [$value]"
    n=$((n + 1))
  done
  probe customer "acme/../../servers"
  expect_eq "$(api_req field $n target)" "/api/customer/settings/acme%2F..%2F..%2Fservers"
}

test_customer_settings() {
  api_standin_start
  local full='{"status":200,"data":{"customer_id":"acme","tarnwick":{"prometheus_url":"https://prom.acme.example:9090/x","puppetserver_url":"https://puppet.acme.example:8140"}},"extra":1}'
  api_script "[{\"path\":\"/api/customer/settings/acme\",\"status\":200,\"body\":$(json_string "$full")},
               {\"path\":\"/api/customer/settings/plain\",\"status\":200,\"body\":\"{\\\"data\\\":{\\\"customer_id\\\":\\\"plain\\\"}}\"},
               {\"path\":\"/api/customer/settings/typed\",\"status\":200,\"body\":\"{\\\"data\\\":{\\\"customer_id\\\":5}}\"},
               {\"path\":\"/api/customer/settings/locked\",\"status\":403,\"body\":$(json_string "$(envelope "customer locked" "")")},
               {\"path\":\"/api/customer/settings/proxy\",\"status\":502,\"body\":\"<html><h1>502 Bad Gateway</h1></html>\"}]"
  probe customer acme
  expect_status 0
  expect_eq "$OUT" 'RESULT {"customer_id":"acme","tarnwick":{"prometheus_url":"https://prom.acme.example:9090/x","puppetserver_url":"https://puppet.acme.example:8140"}}'
  expect_eq "$(api_req field 0 method)" GET

  probe customer plain
  expect_eq "$OUT" 'RESULT {"customer_id":"plain","tarnwick":null}'

  probe customer typed
  expect_status 1
  expect_match "$OUT" '^FAILED failed to decode customer settings: .*customer_id'

  # An envelope with error_text: printed with its (empty) resolution.
  probe customer locked
  expect_status 1
  expect_eq "$OUT" "error: customer locked, resolution: 
FAILED customer locked"

  # An HTML page: the fallback text; the page is logged.
  probe customer proxy
  expect_status 1
  expect_eq "$OUT" "FAILED unexpected status code fetching customer settings: 502"
  expect_match "$ERR" 'level=ERROR .*msg="unexpected status code fetching customer settings: 502" http_status=502 response="<html><h1>502 Bad Gateway</h1></html>"'
}

test_service_window_status() {
  api_standin_start
  local auto='{"status":200,"data":{"is_window_open":true,"does_window_exist":true,"window_type":"automatic","timezone":"Asia/Tokyo","next_window_local_start_time":"","linux":{"tarnwick_tag":"feature-x.1","needs_reboot":false}}}'
  api_script "[{\"path\":\"/api/window/now\",\"status\":200,\"times\":1,\"body\":$(json_string "$auto")},
               {\"path\":\"/api/window/now\",\"status\":200,\"times\":1,\"body\":\"{\\\"data\\\":{\\\"is_window_open\\\":true}}\"},
               {\"path\":\"/api/window/now\",\"status\":200,\"times\":1,\"body\":\"Service Unavailable\"},
               {\"path\":\"/api/window/now\",\"status\":503,\"times\":1,\"body\":$(json_string "$(envelope "maintenance" "try again in an hour")")}]"
  probe window
  expect_status 0
  expect_eq "$OUT" 'RESULT {"is_window_open":true,"does_window_exist":true,"window_type":"automatic","timezone":"Asia/Tokyo","next_window_local_start_time":"","linux":{"tarnwick_tag":"feature-x.1","needs_reboot":false},"puppet_environment":"feature_x_1"}'
  expect_eq "$(api_req field 0 method)" GET
  expect_eq "$(api_req field 0 target)" /api/window/now
  expect_eq "$(api_req header 0 Content-Type)" application/json

  probe window
  expect_status 0
  expect_match "$OUT" '"is_window_open":true,.*"linux":null,"puppet_environment":""'

  probe window
  expect_status 1
  expect_match "$ERR" 'level=ERROR .*msg="failed to parse service window JSON"'
  expect_match "$ERR" 'level=ERROR .*msg="unable to determine the service window"'
  expect_eq "$(line_count "$ERR")" 2

  probe window
  expect_status 1
  expect_eq "$OUT" "error: maintenance, resolution: try again in an hour
FAILED maintenance"
}

test_close_service_window() {
  api_standin_start
  api_script '[{"method":"PUT","path_prefix":"/api/window/close/","status":208,"times":1},
               {"method":"PUT","path_prefix":"/api/window/close/","status":202,"times":1},
               {"method":"PUT","path_prefix":"/api/window/close/","status":204,"times":1},
               {"method":"PUT","path_prefix":"/api/window/close/","status":200,"times":1,"body":"{}"}]'
  local before after target
  before=$(TZ=Asia/Tokyo date +%F)
  probe close automatic web1.acme.example Asia/Tokyo 'fixed 3 CVEs
kernel "6.1" pending'
  after=$(TZ=Asia/Tokyo date +%F)
  expect_status 0
  target=$(api_req field 0 target)
  case "$target" in
    "/api/window/close/customer/acme/certname/web1.acme.example/date/$before/type/automatic" | \
      "/api/window/close/customer/acme/certname/web1.acme.example/date/$after/type/automatic") ;;
    *) fail "close URL: $target (date $before)" ;;
  esac
  expect_eq "$(api_req field 0 body)" '{"comments": "fixed 3 CVEs\nkernel \"6.1\" pending"}'
  expect_eq "$(api_req header 0 Content-Type)" application/json

  probe close manual web1.acme.example "" ok
  expect_status 0
  expect_match "$(api_req field 1 target)" "/date/$(TZ=UTC date +%F)/type/manual\$"
  probe close manual web1.acme.example UTC ok
  expect_status 0

  # 200 is not a way of closing a window.
  probe close manual web1.acme.example UTC ok
  expect_status 1
  expect_eq "$OUT" "FAILED incorrect response code received from API: 200"
}

test_close_service_window_unusual_values() {
  api_standin_start
  api_script '[{"status":204}]'
  # One label: no customer id, two slashes in a row.
  probe close automatic standalone UTC c
  expect_status 0
  expect_match "$(api_req field 0 target)" '^/api/window/close/customer//certname/standalone/date/'
  # A window type that would reach another endpoint stays one segment.
  probe close "../../../servers/ping" web1.acme.example UTC c
  expect_match "$(api_req field 1 target)" '/type/..%2F..%2F..%2Fservers%2Fping$'
  # Invalid UTF-8 in the comment goes out as U+FFFD, never raw.
  probe close automatic web1.acme.example UTC "$(printf 'bad \xff byte')"
  expect_eq "$(api_req field 2 body)" "{\"comments\": \"bad $(printf '\357\277\275') byte\"}"
  # Unknown zones and zone "names" that are paths fail before any request.
  local zone
  for zone in Mars/Olympus /etc/localtime ../../../../etc/passwd; do
    probe close automatic web1.acme.example "$zone" c
    expect_status 1
    expect_match "$ERR" "level=ERROR .*msg=\"failed to get timezone of provided location\" error=.* location=$zone"
  done
  expect_eq "$(api_req count)" 3
}

test_install_token_is_escaped_and_never_logged() {
  api_standin_start
  api_script '[{"path_prefix":"/api/servers/install-script/verify/","status":200,"times":1},
               {"path_prefix":"/api/servers/install-script/verify/","status":500,"times":1,"body":"token a b&c"},
               {"path_prefix":"/api/servers/install-script-failure/","status":204}]'
  probe verify web1.acme.example 'a b&c'
  expect_status 0
  expect_eq "$(api_req field 0 method)" GET
  expect_eq "$(api_req field 0 target)" '/api/servers/install-script/verify/certname/web1.acme.example?token=a+b%26c'
  # The plain client: no client certificate, no content type.
  expect_eq "$(api_req field 0 client_subject)" ""
  api_req header 0 Content-Type && fail "verify request carries a Content-Type"

  probe verify web1.acme.example 'a b&c'
  expect_status 1
  expect_eq "$OUT" "FAILED failed to validate install token"
  expect_match "$ERR" 'level=ERROR .*msg="failed to validate install token" http_status=500$'

  probe verify web1.acme.example ''
  expect_match "$(api_req field 2 target)" '\?token=$'

  # Send failures quote the URL without its query.
  export https_proxy=http://127.0.0.1:9
  probe verify web1.acme.example 'a b&c'
  expect_status 1
  expect_match "$ERR" 'msg="error occurred while requesting client to validate install token" error=".*install-script/verify/certname/web1.acme.example\\".*" url=https://[^ ]*/verify/certname/web1.acme.example$'
  probe --notify notify web1.acme.example 'a b&c'
  expect_status 1
  expect_match "$ERR" 'msg="error occurred after notifying script failure" .* url=https://[^ ]*/install-script-failure/certname/web1.acme.example$'
  unset https_proxy
  expect_eq "$(api_req count)" 3
  expect_no_match "$(cat "$S/out/probes")" 'a b&c|a\+b|%26|token='
}

test_install_script_failure_notice() {
  api_standin_start
  local bad
  bad=$(json_string "$(envelope "token expired" "request a new one")")
  api_script "[{\"status\":204,\"times\":1},{\"status\":200,\"times\":1},
               {\"status\":401,\"times\":1,\"body\":$bad},{\"status\":406,\"times\":1,\"body\":\"\"},
               {\"status\":500,\"times\":1,\"body\":\"\"}]"
  # Off (as the program builds it): nothing is sent.
  probe notify web1.acme.example tok
  expect_status 0
  expect_eq "$(api_req count)" 0

  probe --notify notify web1.acme.example tok
  expect_status 0
  expect_eq "$(api_req field 0 method)" PUT
  expect_eq "$(api_req field 0 target)" /api/servers/install-script-failure/certname/web1.acme.example?token=tok
  expect_eq "$(api_req header 0 Content-Length)" 0
  api_req header 0 Content-Type && fail "notify request carries a Content-Type"
  expect_eq "$(cat "$S/out/stdout")" "
Installation setup failed, please contact $(support_email)
Don't worry, velmora has the failed logs to analyze it.
RESULT "
  probe --notify notify web1.acme.example tok
  expect_status 0
  expect_eq "$OUT" "RESULT "
  probe --notify notify web1.acme.example tok
  expect_eq "$OUT" "error: token expired, resolution: request a new one
FAILED token expired"
  probe --notify notify web1.acme.example tok
  expect_eq "$OUT" "FAILED invalid token or certname"
  probe --notify notify web1.acme.example tok
  expect_eq "$OUT" "FAILED failed to notify about script failure to velmora"
}

test_proxy_variables_ignored_by_the_api_client() {
  api_standin_start
  api_script '[{"status":204}]'
  export https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 all_proxy=http://127.0.0.1:9
  probe ping
  expect_status 0
  expect_eq "$(api_req count)" 1
}

test_unknown_server_ca_is_refused() {
  api_standin_start --untrusted
  api_script '[{"status":204}]'
  probe window
  expect_status 1
  expect_match "$OUT" '^FAILED Get ".*/api/window/now": .*certificate'
  expect_match "$ERR" 'level=ERROR .*msg="failed to make API request to velmora"$'
  expect_match "$ERR" 'msg="unexpected error fetching service window url" error='
  expect_eq "$(api_req count)" 0
  expect_eq "$(api_req events tls_error)" 1
}

test_missing_key_fails_before_any_traffic() {
  api_standin_start
  rm "$KEY_DIR/$API_CERTNAME.pem"
  probe ping
  expect_status 1
  local open_err="open $KEY_DIR/$API_CERTNAME.pem: no such file or directory"
  expect_eq "$OUT" "FAILED $open_err"
  expect_match "$(sed -n 1p <<<"$ERR")" "level=ERROR .*msg=\"failed to load certifcate\" error=\"$open_err\" cert=$CERT_DIR/$API_CERTNAME.pem cert=$KEY_DIR/$API_CERTNAME.pem\$"
  expect_match "$(sed -n 2p <<<"$ERR")" "level=ERROR .*msg=\"failed to load host cert & key pair\" error=\"$open_err\"\$"
  expect_match "$(sed -n 3p <<<"$ERR")" 'msg="error occurred while trying to inform velmora about puppet run"'
  [ ! -s "$API_LOG" ] || fail "the stand-in saw traffic: $(cat "$API_LOG")"

  # A key that belongs to another certificate.
  make_cert puppet-test-ca other.acme.example
  cp "$S/pki/other.acme.example.key" "$KEY_DIR/$API_CERTNAME.pem"
  probe window
  expect_status 1
  expect_match "$ERR" 'msg="failed to load certifcate" error="tls: private key does not match public key"'
  # A certificate file without certificates.
  cp "$S/pki/$API_CERTNAME.key" "$KEY_DIR/$API_CERTNAME.pem"
  echo garbage > "$CERT_DIR/$API_CERTNAME.pem"
  probe window
  expect_status 1
  expect_match "$ERR" 'msg="failed to load certifcate" error="tls: failed to find any PEM data in certificate input"'
  [ ! -s "$API_LOG" ] || fail "the stand-in saw traffic: $(cat "$API_LOG")"
}

test_whole_certificate_chain_is_presented() {
  api_standin_start
  api_script '[{"status":204}]'
  # Agent certificate issued by an intermediate of the Puppet CA; the
  # stand-in trusts only the root, so the intermediate must be sent too.
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "/CN=puppet-intermediate" -keyout "$S/pki/puppet-inter.key" -out "$S/pki/puppet-inter.csr" 2>/dev/null
  openssl x509 -req -in "$S/pki/puppet-inter.csr" -CA "$S/pki/puppet-test-ca.crt" \
    -CAkey "$S/pki/puppet-test-ca.key" -CAcreateserial -days 2 \
    -extfile <(printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n') \
    -out "$S/pki/puppet-inter.crt" 2>/dev/null
  make_cert puppet-inter "$API_CERTNAME"
  cp "$S/pki/$API_CERTNAME.key" "$KEY_DIR/$API_CERTNAME.pem"

  cp "$S/pki/$API_CERTNAME.crt" "$CERT_DIR/$API_CERTNAME.pem"
  probe ping
  expect_status 1
  expect_eq "$(api_req count)" 0

  cat "$S/pki/$API_CERTNAME.crt" "$S/pki/puppet-inter.crt" > "$CERT_DIR/$API_CERTNAME.pem"
  probe ping
  expect_status 0
  expect_eq "$(api_req field 0 client_subject)" "CN=$API_CERTNAME"
}

test_stalled_replies_are_cut_off() {
  api_standin_start
  api_script '[{"path":"/api/servers/ping","delay":20,"status":204},
               {"path":"/api/window/now","status":200,"body_delay":20,"body":"{}"}]'
  local start=$SECONDS
  probe ping
  expect_status 1
  expect_match "$ERR" 'msg="failed to make API request to velmora"'
  [ $((SECONDS - start)) -lt 20 ] || fail "no time limit: took $((SECONDS - start)) s"

  # Headers in time, body stalled: reading the body fails.
  start=$SECONDS
  probe window
  expect_status 1
  expect_match "$ERR" 'msg="unexpected error reading response body" error='
  [ $((SECONDS - start)) -lt 20 ] || fail "no time limit on the body: took $((SECONDS - start)) s"
}

test_bad_replies_fail_cleanly() {
  api_standin_start
  local w='{"data":{"is_window_open":true,"window_type":"automatic","linux":{"tarnwick_tag":"'
  # Several megabytes of padding around a valid window: accepted.
  /usr/bin/python3 -c 'import json; print(json.dumps({"pad": "x" * (6 << 20), "data": {"is_window_open": True}}))' > "$S/big.json"
  # Beyond the reply size limit.
  head -c $((40 << 20)) /dev/zero | tr '\0' ' ' > "$S/huge.json"
  # A tag that is not UTF-8.
  printf '%s%s"}}}' "$w" "$(printf 'rel\xff\xfe-1')" > "$S/badutf8.json"
  api_script "[{\"path\":\"/api/window/now\",\"times\":1,\"body_file\":\"$S/big.json\"},
               {\"path\":\"/api/window/now\",\"times\":1,\"body_file\":\"$S/huge.json\"},
               {\"path\":\"/api/window/now\",\"times\":1,\"body_file\":\"$S/badutf8.json\"},
               {\"path\":\"/api/window/now\",\"times\":1,\"body\":\"{\\\"data\\\":{\\\"is_window_open\\\":\\\"yes\\\"}}\"},
               {\"path\":\"/api/window/now\",\"times\":1,\"body\":\"{\\\"data\\\":{\",\"content_length\":100},
               {\"path\":\"/api/window/now\",\"times\":1,\"status\":500,\"body\":\"{\\\"error_text\\\":\"},
               {\"path\":\"/api/window/now\",\"times\":1,\"status\":500,\"body\":\"{\\\"data\\\":{\\\"a\\\":1},\\\"error_text\\\":\\\"e\\\"}\"}]"
  probe window
  expect_status 0
  expect_match "$OUT" '^RESULT \{"is_window_open":true'

  probe window
  expect_status 1
  expect_match "$ERR" 'msg="unexpected error reading response body" error=".*larger than'

  probe window
  expect_status 0
  expect_match "$OUT" '"puppet_environment":"rel___1"'

  probe window
  expect_status 1
  expect_match "$ERR" 'msg="failed to parse service window JSON" error=.*is_window_open'

  probe window
  expect_status 1
  expect_match "$ERR" 'msg="unexpected error reading response body"'

  probe window
  expect_status 1
  expect_eq "$OUT" "FAILED unexpected non-200 HTTP status code received: 500"

  probe window
  expect_status 1
  expect_eq "$OUT" "FAILED unexpected non-200 HTTP status code received: 500"
  expect_match "$ERR" 'http_status=500 response='
}

test_standin_routes_by_alpn() {
  local prod
  # A TLS backend standing in for the log collector.
  api_standin_start --grpc-backend 127.0.0.1:8443
  prod=$(api_host)
  openssl s_server -accept 127.0.0.1:8443 -cert "$S/pki/$prod.crt" -key "$S/pki/$prod.key" \
    -alpn h2 -www </dev/null >"$S/backend.out" 2>&1 &
  wait_port 127.0.0.1 8443
  local h2 h1
  h2=$(openssl s_client -connect 127.0.0.11:443 -servername "$prod" -alpn h2 </dev/null 2>&1 || true)
  expect_match "$h2" 'ALPN protocol: h2'
  expect_eq "$(api_req events grpc_routed)" 1
  h1=$(openssl s_client -connect 127.0.0.11:443 -servername "$prod" -alpn http/1.1 </dev/null 2>&1 || true)
  expect_match "$h1" 'ALPN protocol: http/1.1'
  expect_eq "$(api_req events grpc_routed)" 1
}

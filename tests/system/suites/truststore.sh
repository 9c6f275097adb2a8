# The system's CA certificates wherever the distribution keeps them: the
# test CA leaves Debian's bundle and hashed directory for another
# distribution's place (RHEL, SUSE), a private bundle named by SSL_CERT_FILE,
# or a hashed directory alone (OpenWrt); an agent-mode run-openvox against
# the stand-in API over mutual TLS and a remote-logged system-update
# streaming to the stand-in collector then succeed. With no trust store at
# all nothing is trusted.

# The flows and their helpers (ro_setup, requests, agent_runs; su_setup,
# upd_calls) are those of the suites that test them in full.
# shellcheck source=runopenvox.sh
source "$TW_SYSTEST/suites/runopenvox.sh"
# shellcheck source=systemupdate.sh
source "$TW_SYSTEST/suites/systemupdate.sh"

# Every place a bundle or hashed directory is looked for.
TS_PLACES=(/etc/ssl/certs /etc/pki /var/lib/ca-certificates /etc/ssl/ca-bundle.pem
  /etc/ssl/cert.pem)

# ts_trust_at WHERE: the system bundle, which by now holds the test CA, is
# moved from Debian's places to WHERE: rhel, suse, env (SSL_CERT_FILE),
# hashed (the test CA and two others, rehashed, in /etc/ssl/certs alone),
# env-dir (the same in a directory named by SSL_CERT_DIR) or none.
ts_trust_at() {
  local bundle="$S/bundle.pem"
  cp /etc/ssl/certs/ca-certificates.crt "$bundle"
  rm -rf "${TS_PLACES[@]}"
  case $1 in
    rhel)
      mkdir -p /etc/pki/tls/certs
      cp "$bundle" /etc/pki/tls/certs/ca-bundle.crt
      ;;
    suse)
      mkdir -p /var/lib/ca-certificates
      cp "$bundle" /var/lib/ca-certificates/ca-bundle.pem
      ;;
    env)
      cp "$bundle" "$S/private-ca.pem"
      export SSL_CERT_FILE="$S/private-ca.pem"
      ;;
    hashed) ts_hashed_dir /etc/ssl/certs ;;
    env-dir)
      ts_hashed_dir "$S/certs"
      export SSL_CERT_DIR="$S/certs"
      ;;
    none) ;;
    *) fail "ts_trust_at: unknown place $1" ;;
  esac
}

# A hashed directory DIR holding the test CA between two others.
ts_hashed_dir() {  # DIR
  make_ca ts-other-ca-1
  make_ca ts-other-ca-2
  mkdir -p "$1"
  local ca
  for ca in ts-other-ca-1 api-test-ca ts-other-ca-2; do
    cp "$S/pki/$ca.crt" "$1/$ca.pem"
  done
  openssl rehash "$1"
  # shellcheck disable=SC2010 # the names are plain, made by the program or openssl
  [ "$(ls "$1" | grep -cE '^[0-9a-f]{8}\.0$')" = 3 ] || fail "openssl rehash did not name 3 certificates"
}

ts_run_openvox() {  # WHERE
  ro_setup
  ts_trust_at "$1"
  tw run-openvox
  expect_status 0
  expect_eq "$(api_requests)" "$(api_run_openvox_requests)"
  expect_eq "$(agent_runs)" 1 "agent runs"
}

ts_system_update() {  # WHERE
  su_setup debian
  upd_kernels
  ts_trust_at "$1"
  tw system-update
  expect_status 0
  expect_no_match "$ERR" 'level=ERROR'
  local calls
  calls=$(upd_calls)
  expect_match "$calls" '^API GET /api/window/now$'
  expect_match "$calls" "^collector \[$CERT\] stdout: lock file not found$"
  expect_match "$calls" '^API PUT /api/window/close/'
  collector_wait_end 0
  expect_eq "$(collector_req call 0 how)" closed "how the call ended"
  expect_eq "$(collector_req call 0 cert)" "[\"$CERT\"]" "certname metadata"
}

test_rhel_bundle_run_openvox() { ts_run_openvox rhel; }
test_rhel_bundle_system_update() { ts_system_update rhel; }
test_suse_bundle_run_openvox() { ts_run_openvox suse; }
test_suse_bundle_system_update() { ts_system_update suse; }
test_ssl_cert_file_run_openvox() { ts_run_openvox env; }
test_ssl_cert_file_system_update() { ts_system_update env; }
test_hashed_directory_only_run_openvox() { ts_run_openvox hashed; }
test_hashed_directory_only_system_update() { ts_system_update hashed; }
# libcurl's own search would not find this one: the collector is trusted
# only through the certificates the program hands it.
test_ssl_cert_dir_system_update() { ts_system_update env-dir; }

# No trust store anywhere: every request fails its handshake and reports
# why, so the API sees no request and nothing is streamed.
test_no_trust_store_trusts_nothing() {
  ro_setup
  ts_trust_at none
  tw run-openvox
  # The agent still runs on the defaults, as with an API that is down.
  expect_match "$ERR" 'msg="failed to fetch customer settings, using defaults" error=.*certificate'
  expect_match "$ERR" 'msg="error occurred while trying to inform velmora about puppet run" error=.*certificate'
  expect_eq "$(api_req count)" 0 "requests to the API"
  tw run-openvox --debug
  expect_match "$ERR" '"level":"DEBUG".*"msg":"no system CA certificates found; the TLS libraries keep their defaults"'
  expect_eq "$(api_req count)" 0 "requests to the API"
}

test_no_trust_store_system_update_trusts_nothing() {
  su_setup debian
  upd_kernels
  ts_trust_at none
  tw system-update
  expect_match "$ERR" 'level=ERROR .*msg="unable to get service window status" error=.*(certificate|CA)'
  expect_eq "$(api_req count)" 0 "requests to the API"
  expect_eq "$(collector_req calls)" 0 "calls"
  expect_eq "$(upd_calls)" ""
}

# run-openvox --apply against the real agent (Debian's puppet-agent) and the
# example control repository. Each apply takes several seconds: keep few.

# shellcheck source=../standins/api/api.sh
source "$TW_SYSTEST/standins/api/api.sh"

# The real agent at the fixed path, its state where the program reads the
# report, and the example control repository where --apply looks by default.
real_agent_setup() {
  api_standin_start
  api_script '[{"status":204}]'
  mkdir -p /opt/puppetlabs/bin /etc/puppet /opt/velmora/openvox
  ln -sf /usr/bin/puppet /opt/puppetlabs/bin/puppet
  printf '[main]\nvardir = /opt/puppetlabs/puppet/cache\ncertname = %s\n' "$API_CERTNAME" \
    > /etc/puppet/puppet.conf
  mkdir -p /opt/velmora/openvox/code
  cp -r "$TW_ROOT/examples/control-repo/environments" /opt/velmora/openvox/code/
  cp "$TW_ROOT/examples/control-repo/hiera.yaml" /opt/velmora/openvox/hiera.yaml
}

# The summary JSON the API received last.
last_summary() {
  local n
  n=$(api_req count)
  expect_eq "$(api_req field $((n - 1)) target)" /api/servers/puppet_last_run_report
  api_req field $((n - 1)) body
}

summary_field() {  # JSON KEY
  /usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"
}

test_noop_then_enforce() {
  real_agent_setup
  tw run-openvox --apply
  expect_status 0
  expect_match "$ERR" 'msg="executing the puppet apply command" enforce=false environment=master$'
  expect_match "$ERR" 'msg="executing the puppet command" command="/opt/puppetlabs/bin/puppet apply --detailed-exitcodes --environmentpath /opt/velmora/openvox/code/environments --environment master --hiera_config /opt/velmora/openvox/hiera.yaml --noop /opt/velmora/openvox/code/environments/master/manifests/site.pp"$'
  expect_match "$ERR" 'msg="completed the puppet command execution"$'
  [ ! -e /tmp/tarnwick-demo.txt ] || fail "a report-only run changed the host"
  expect_eq "$(api_req field 0 target)" /api/servers/ping
  local s
  s=$(last_summary)
  expect_eq "$(summary_field "$s" status)" unchanged
  expect_eq "$(summary_field "$s" transaction_completed)" True
  expect_eq "$(summary_field "$s" is_last_run_yaml_file_not_present)" False
  expect_match "$(summary_field "$s" time)" '^2[0-9]{3}-'

  tw run-openvox --apply --enforce --hiera-config ""
  expect_status 0
  expect_no_match "$ERR" 'hiera_config'
  expect_match "$ERR" 'msg="executing the puppet apply command" enforce=true environment=master$'
  expect_eq "$(cat /tmp/tarnwick-demo.txt)" "managed by the master environment of the example control repository"
  expect_eq "$(summary_field "$(last_summary)" status)" changed
}

test_failing_resource_and_missing_manifest() {
  real_agent_setup
  tw run-openvox --apply --enforce -E production
  expect_status 0
  expect_match "$ERR" 'level=WARN .*msg="puppet run succeeded, but with failures" status="exit status 6"$'
  expect_eq "$(cat /tmp/tarnwick-demo.txt)" "managed by the production environment"
  expect_eq "$(summary_field "$(last_summary)" status)" failed

  : > "$API_LOG"
  tw run-openvox --apply -E nosuchenv
  expect_status 0
  expect_match "$ERR" 'level=ERROR .*msg="unable to run puppet apply" error="site.pp not found at /opt/velmora/openvox/code/environments/nosuchenv/manifests/site.pp, is the control-repo cloned: stat /opt/velmora/openvox/code/environments/nosuchenv/manifests/site.pp: no such file or directory"$'
  expect_no_match "$ERR" 'executing the puppet apply command'
  # The report of the earlier run is still sent.
  expect_eq "$(api_req count)" 2
  expect_eq "$(summary_field "$(last_summary)" status)" failed
}

# The demo, run inside a throw-away sandbox (see scripts/demo.sh): the same
# set-up as the system tests, with the program's output shown as is.

source "$TW_SYSTEST/standins/api/api.sh"

say() { printf '\n\033[1m### %s\033[0m\n' "$*"; }
run() {
  printf '\033[1m$ %s\033[0m\n' "$*"
  set +e
  "$@"
  echo "(exit status $?)"
  set -e
}

test_main() {
  export PATH="$(dirname "$TW_BIN"):$PATH"
  say "tarnwick-cli --version"
  run tarnwick-cli --version

  say "Open-source mode, masterless: the real agent applies the example control repository"
  mkdir -p /etc/velmora/opensource-mode /opt/puppetlabs/bin /etc/puppet /opt/velmora/openvox/code
  ln -sf /usr/bin/puppet /opt/puppetlabs/bin/puppet
  printf '[main]\nvardir = /opt/puppetlabs/puppet/cache\ncertname = web01.acme\n' > /etc/puppet/puppet.conf
  cp -r "$TW_ROOT/examples/control-repo/environments" /opt/velmora/openvox/code/
  cp "$TW_ROOT/examples/control-repo/hiera.yaml" /opt/velmora/openvox/hiera.yaml
  run tarnwick-cli run-openvox --certname web01.acme --apply --enforce
  echo "--- /tmp/tarnwick-demo.txt:"
  cat /tmp/tarnwick-demo.txt

  say "Agent mode against the (stand-in) management API, with a stand-in agent"
  rmdir /etc/velmora/opensource-mode
  api_standin_start
  api_script "[
    {\"method\":\"GET\",\"path_prefix\":\"/api/customer/settings/\",\"status\":200,
     \"body\":\"{\\\"success\\\":true,\\\"data\\\":{\\\"customer_id\\\":\\\"acme\\\",\\\"tarnwick\\\":{\\\"prometheus_url\\\":\\\"https://prom.acme.example:9090/\\\",\\\"puppetserver_url\\\":\\\"https://pp.acme.example:8140\\\"}}}\"},
    {\"method\":\"GET\",\"path_prefix\":\"/api/servers/environment/\",\"status\":200,
     \"body\":\"{\\\"success\\\":true,\\\"data\\\":{\\\"environment\\\":\\\"production\\\"}}\"},
    {\"status\":204}]"
  echo "127.0.0.11 prom.acme.example pp.acme.example" >> /etc/hosts
  rm /opt/puppetlabs/bin/puppet
  cp "$TW_SYSTEST/standins/agent/puppet" /opt/puppetlabs/bin/puppet
  mkdir -p /var/lib/node_exporter
  run tarnwick-cli run-openvox --tag nginx
  echo "--- requests the management API received:"
  /usr/bin/python3 -c '
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r.get("event", "request") == "request":
        print(" ", r["method"], r["target"], r.get("body") or "")
' "$API_LOG"
  echo "--- /var/lib/node_exporter/velmora_domains_reachable.prom:"
  cat /var/lib/node_exporter/velmora_domains_reachable.prom
}

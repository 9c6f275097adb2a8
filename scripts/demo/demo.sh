# The demo, run inside a throw-away sandbox (see scripts/demo.sh): the same
# set-up as the system tests, with the program's output shown as is.

# shellcheck source=../../tests/system/standins/api/api.sh
source "$TW_SYSTEST/standins/api/api.sh"
# shellcheck source=../../tests/system/standins/collector/collector.sh
source "$TW_SYSTEST/standins/collector/collector.sh"
# shellcheck source=../../tests/system/standins/update/update.sh
source "$TW_SYSTEST/standins/update/update.sh"

say() { printf '\n\033[1m### %s\033[0m\n' "$*"; }
run() {
  printf '\033[1m$ %s\033[0m\n' "$*"
  set +e
  "$@"
  echo "(exit status $?)"
  set -e
}

test_main() {
  PATH="$(dirname "$TW_BIN"):$PATH"
  export PATH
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
  # The management API, with the log collector behind it on the same port.
  collector_start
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
  system_update
  system_update_rocky
}

# system-update on a Debian server inside an open service window: Debian's
# own apt and dpkg against a local repository (the sandbox overlays /usr as
# well), stand-ins for the agent, uname and reboot, the stand-in API,
# collector and security exporter, and a newer kernel in /boot.
system_update() {
  say "system-update on a Debian 12 server, inside an open service window"
  upd_init
  upd_host_snapshot before
  upd_standins uname reboot
  upd_os debian
  upd_use_api_and_collector
  upd_exporter ok
  upd_replies --tz Europe/Berlin
  upd_kernels newer
  # tw-demo 1.0 is installed and its configuration file was changed locally
  # (as the agent does on managed servers); the repository offers 2.0.
  upd_repo_build 1.0 1
  upd_repo_build 2.0 2
  upd_repo_publish 2.0
  dpkg -i "$S/debs/${UPD_PKG}_1.0_all.deb" >/dev/null
  echo "level = tuned by the agent" >> "$UPD_CONF"
  echo "--- before: $UPD_PKG $(upd_pkg_state); /boot holds $(cd /boot && echo vmlinuz-*); running kernel $(uname -r)"
  echo "--- the only package source: $(cat /etc/apt/sources.list)"
  # Debian's own apt, apt-get and dpkg-query run; the trail records each call.
  upd_recorders apt apt-get dpkg-query
  upd_trail_reset

  run tarnwick-cli system-update
  echo "(143: the reboot stand-in ended the program 1 s after 'reboot --force', as a real shutdown would)"

  echo "--- what happened, in order (commands started, API requests, lines at the collector, the scan):"
  upd_trail | sed 's/^/  /'
  echo "--- lines the log collector received:"
  local n i
  n=$(collector_req calls)
  for ((i = 0; i < n; i++)); do
    echo "  call $((i + 1)), sent with the certname $(collector_req call "$i" cert | tr -d '[]"'):"
    collector_req lines "$i" | sed 's/^/    /'
  done
  echo "--- the request that closed the service window:"
  /usr/bin/python3 -c '
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r.get("event") == "request" and r["path"].startswith("/api/window/close/"):
        print(" ", r["method"], r["target"])
        print(" ", r["body"])
' "$API_LOG"
  echo "--- after: $UPD_PKG $(upd_pkg_state); dpkg --audit: $(dpkg --audit | wc -l) lines; agent disabled: $([ -e "$UPD_DISABLE_LOCK" ] && echo yes || echo no)"
  echo "--- $UPD_CONF (kept) and the packaged version beside it:"
  sed 's/^/  /' "$UPD_CONF"
  echo "  $UPD_CONF.dpkg-dist: $(grep level "$UPD_CONF.dpkg-dist")"
  upd_host_snapshot after
  upd_host_unchanged before after
}

# system-update on a Rocky 9 server: the program runs here, its yum, dnf and
# rpm are Debian's real dnf and rpm in a throw-away root with RHEL's
# settings (the rpm database at /var/lib/rpm), against a local repository.
system_update_rocky() {
  say "system-update on a Rocky 9 server, with Debian's real dnf in a throw-away root"
  if [ ! -s "$TW_PREPARED/rpmfamilies/dnf" ]; then
    echo "(left out: no root with dnf could be made; see $TW_PREPARED/dnf-root.log)"
    return 0
  fi
  # shellcheck source=../../tests/system/standins/rpm/rpmroot.sh
  source "$TW_SYSTEST/standins/rpm/rpmroot.sh"
  rf_make_root dnf rocky
  local n requests_before
  for n in yum dnf rpm; do
    rm -f "/usr/bin/$n"
    printf '#!/bin/sh\nexec chroot %s /usr/bin/env -i HOME=/root LANG=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin %s "$@"\n' \
      "$RF_ROOT" "$n" > "/usr/bin/$n"
    chmod 0755 "/usr/bin/$n"
  done
  upd_os rocky
  # No newer kernel this time: the running one is the newest.
  rm -f "/boot/vmlinuz-$UPD_NEWER_KERNEL"
  # tw-demo 1.0 is installed, its %config(noreplace) file changed locally;
  # the repository offers 2.0.
  rf_install tw-demo-1.0-1
  rf_repo updates tw-demo-2.0-1
  echo "level = tuned by the agent" >> "$RF_ROOT/etc/tw-demo/tw-demo.conf"
  echo "--- before: $(rpm -q tw-demo); the only repository: $(grep baseurl "$RF_ROOT/etc/yum.repos.d/updates.repo")"
  upd_recorders yum dnf rpm
  upd_trail_reset
  requests_before=$(api_req count)
  rm -f /var/lib/node_exporter/tarnwick_system_update.prom

  run tarnwick-cli system-update

  echo "--- what happened, in order:"
  upd_trail | sed 's/^/  /'
  echo "--- the request that closed the service window:"
  /usr/bin/python3 -c '
import json, sys
reqs = [json.loads(l) for l in open(sys.argv[1])]
reqs = [r for r in reqs if r.get("event") == "request"][int(sys.argv[2]):]
for r in reqs:
    if r["path"].startswith("/api/window/close/"):
        print(" ", r["method"], r["target"])
        print(" ", r["body"])
' "$API_LOG" "$requests_before"
  echo "--- after: $(rpm -q tw-demo); agent disabled: $([ -e "$UPD_DISABLE_LOCK" ] && echo yes || echo no)"
  echo "--- /etc/tw-demo/tw-demo.conf (kept) and the packaged version beside it:"
  sed 's/^/  /' "$RF_ROOT/etc/tw-demo/tw-demo.conf"
  echo "  /etc/tw-demo/tw-demo.conf.rpmnew: $(cat "$RF_ROOT/etc/tw-demo/tw-demo.conf.rpmnew")"
  echo "--- /var/lib/node_exporter/tarnwick_system_update.prom:"
  grep -v '^#' /var/lib/node_exporter/tarnwick_system_update.prom | sed 's/^/  /'
  rf_expect_host_unchanged
}

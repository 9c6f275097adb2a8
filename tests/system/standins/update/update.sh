# Stand-ins and fixtures for system-update; sourced after lib.sh and api.sh,
# inside the sandbox.
#
#   upd_init                       /usr overlay, trail, agent stand-in at
#                                  /opt/puppetlabs/puppet/bin/puppet
#   upd_standins NAME...           stand-ins (the program "tool") over the real
#                                  programs: apt, apt-get, dpkg-query, yum, dnf, rpm,
#                                  zypper, opkg, uname, reboot
#   upd_recorders NAME...          the same, but each then runs the real program
#   upd_action "CMDLINE" CODE      bash CODE run by the stand-in for exactly
#                                  this command line (see tool)
#   upd_trail / upd_calls          the ordered trail; upd_calls without the
#                                  environment part
#   upd_peers [--exporter MODE]    stand-in API, log collector and security
#                                  exporter (MODE none: no exporter), all
#                                  merged into the trail; or the parts:
#                                  upd_use_api_and_collector, upd_exporter
#   upd_replies [options]          the API's replies (see the function)
#   upd_os debian|rocky|...        /etc/os-release of that distribution
#   upd_repo_*                     a local Debian repository for the real apt
#   upd_host_*                     proof that the host's /usr and dpkg status
#                                  stay unchanged

UPD_DIR="$TW_SYSTEST/standins/update"
UPD_STATE=/run/tw-standin
UPD_AGENT=/opt/puppetlabs/puppet/bin/puppet
UPD_PUPPET_STATE=/opt/puppetlabs/puppet/cache/state
# shellcheck disable=SC2034 # read by the suites and demo.sh
UPD_DISABLE_LOCK=$UPD_PUPPET_STATE/agent_disabled.lock
# shellcheck disable=SC2034 # read by systemupdate.sh
UPD_RUN_LOCK=$UPD_PUPPET_STATE/agent_catalog_run.lock
# The program's default exporter address.
UPD_EXPORTER_ADDR=127.254.254.254
UPD_EXPORTER_PORT=63396
# The windows' time zone: one whose date differs from the UTC date at this
# hour (UTC-11 before 10:00 UTC, UTC+14 from then on), so that a close
# request dated in UTC shows.
if [ "$(date -u +%-H)" -lt 10 ]; then UPD_TZ=Pacific/Pago_Pago; else UPD_TZ=Pacific/Kiritimati; fi
UPD_RUNNING_KERNEL=6.1.0-9-amd64
UPD_NEWER_KERNEL=6.1.0-13-amd64

# A host's facts would decide the distribution.
unset ID NAME VERSION_ID DEBIAN_FRONTEND DPKG_FORCE ZYPP_LOCK_TIMEOUT

upd_init() {
  sandbox_overlay_usr
  mkdir -p "$UPD_STATE/real" "$UPD_PUPPET_STATE" "$(dirname "$UPD_AGENT")"
  cp "$UPD_DIR/trail.py" "$UPD_STATE/trail.py"
  cp /usr/bin/uname "$UPD_STATE/real/uname"
  : > "$UPD_STATE/trail"
  : > "$UPD_STATE/sources"
  echo "$UPD_RUNNING_KERNEL" > "$UPD_STATE/uname-r"
  install -m 0755 "$UPD_DIR/tool" "$UPD_AGENT"
  # PATH puts /usr/bin before the agent's directory: the host's own agent
  # must not be found first.
  rm -f /usr/bin/puppet /usr/sbin/puppet
}

upd_standins() {
  local n dir
  for n in "$@"; do
    dir=/usr/bin
    [ "$n" != reboot ] || dir=/usr/sbin
    rm -f "$dir/$n"
    install -m 0755 "$UPD_DIR/tool" "$dir/$n"
  done
}

# Recorders in front of the real programs: each call is recorded in the
# trail, then the real program runs.
upd_recorders() {
  local n path
  for n in "$@"; do
    path=$(command -v "$n") || fail "upd_recorders: no $n"
    cp -p "$path" "$UPD_STATE/real/$n"
    rm -f "$path"
    install -m 0755 "$UPD_DIR/tool" "$path"
  done
}

upd_action() {  # "CMDLINE" CODE
  printf '%s\n' "$2" > "$UPD_STATE/action.$(printf '%s' "$1" | sha1sum | cut -c1-40)"
}

upd_source() {  # KIND PATH
  echo "$1 $2" >> "$UPD_STATE/sources"
}

upd_trail() {
  /usr/bin/python3 "$UPD_STATE/trail.py" "$UPD_STATE" sync
  cat "$UPD_STATE/trail"
}

upd_calls() {
  upd_trail | sed 's/ | .*$//'
}

# Starts over with an empty trail (the peers' records already made are
# skipped).
upd_trail_reset() {
  /usr/bin/python3 "$UPD_STATE/trail.py" "$UPD_STATE" sync
  : > "$UPD_STATE/trail"
}

# The trail line of the first call matching REGEX (with its environment).
upd_call_env() {
  upd_trail | grep -E -m1 -- "$1" | sed -n 's/^.* | //p'
}

upd_peers() {
  local mode=ok
  while [ $# -gt 0 ]; do
    case $1 in
      --exporter) mode=$2; shift ;;
      *) fail "upd_peers: unknown option $1" ;;
    esac
    shift
  done
  # The stand-in API, with the log collector behind it on the same port.
  # shellcheck source=../collector/collector.sh
  source "$TW_SYSTEST/standins/collector/collector.sh"
  collector_start
  upd_use_api_and_collector
  [ "$mode" = none ] || upd_exporter "$mode"
  upd_replies
}

# Merges the records of the running API and collector into the trail.
upd_use_api_and_collector() {
  upd_source api "$API_LOG"
  upd_source collector "$COLLECTOR_LOG"
  # The customer's hosts only need to resolve.
  echo "127.0.0.11 prom.acme.example pp.acme.example" >> /etc/hosts
}

# The security exporter at the program's default address (exporter.py MODE).
upd_exporter() {  # MODE
  /usr/bin/python3 "$TW_SYSTEST/standins/system/exporter.py" "$UPD_EXPORTER_ADDR" \
    "$UPD_EXPORTER_PORT" "$1" "$S/exporter.log" >"$S/exporter.out" 2>&1 &
  wait_port "$UPD_EXPORTER_ADDR" "$UPD_EXPORTER_PORT"
  upd_source exporter "$S/exporter.log"
}

# The API's replies:
#   --closed             the window is not open
#   --type TYPE          window type (manual)
#   --tz ZONE            the window's time zone ($UPD_TZ)
#   --tag TAG            tarnwick tag of the window's linux part
#   --env NAME           the server's environment (production)
#   --close-status N     status of the close request (202)
# shellcheck disable=SC2120 # the suites pass the options
upd_replies() {
  /usr/bin/python3 - "$API_SCRIPT" "$API_CERTNAME" --tz "$UPD_TZ" "$@" <<'PY'
import json, sys
path, certname, args = sys.argv[1], sys.argv[2], sys.argv[3:]
o = {"open": True, "type": "manual", "tz": "UTC", "tag": "", "env": "production",
     "close": 202}
i = 0
while i < len(args):
    a = args[i]
    if a == "--closed":
        o["open"] = False
    else:
        o[{"--type": "type", "--tz": "tz", "--tag": "tag", "--env": "env",
           "--close-status": "close"}[a]] = args[i + 1]
        i += 1
    i += 1

def ok(data):
    return json.dumps({"status": 200, "success": True, "data": data, "message": "",
                       "error_text": "", "resolution": ""})

window = {"is_window_open": o["open"], "does_window_exist": True, "window_type": o["type"],
          "timezone": o["tz"], "next_window_local_start_time": "2026-12-16T02:00:00",
          "linux": {"tarnwick_tag": o["tag"], "needs_reboot": False}}
script = [
    {"method": "GET", "path": "/api/window/now", "status": 200, "body": ok(window)},
    {"method": "GET", "path_prefix": "/api/customer/settings/", "status": 200,
     "body": ok({"customer_id": "acme", "tarnwick": {
         "prometheus_url": "https://prom.acme.example:9090/", "puppetserver_url": "https://pp.acme.example:8140"}})},
    {"method": "GET", "path_prefix": "/api/servers/environment/certname/", "status": 200,
     "body": ok({"certname": certname, "environment": o["env"]})},
    {"method": "PUT", "path_prefix": "/api/window/close/", "status": int(o["close"]), "body": ""},
    {"status": 204},
]
with open(path, "w") as f:
    json.dump(script, f)
PY
}

upd_os() {
  case $1 in
    debian) write_os_release <<'OS'
PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"
NAME="Debian GNU/Linux"
VERSION_ID="12"
VERSION_CODENAME=bookworm
ID=debian
OS
      ;;
    rocky) write_os_release <<'OS'
NAME="Rocky Linux"
VERSION="9.3 (Blue Onyx)"
ID="rocky"
ID_LIKE="rhel centos fedora"
VERSION_ID="9.3"
OS
      ;;
    sles) write_os_release <<'OS'
NAME="SLES"
VERSION="15-SP5"
VERSION_ID="15.5"
ID="sles"
ID_LIKE="suse"
OS
      ;;
    ol) write_os_release <<'OS'
NAME="Oracle Linux Server"
VERSION="9.3"
ID="ol"
ID_LIKE="fedora"
VERSION_ID="9.3"
OS
      ;;
    turrisos) write_os_release <<'OS'
NAME="TurrisOS"
VERSION="7.0.0"
ID="turrisos"
ID_LIKE="lede openwrt"
OS
      ;;
    *) fail "upd_os: no release file for $1" ;;
  esac
}

# Kernel images in /boot: the running one and, with "newer", a newer one.
upd_kernels() {  # [newer]
  touch "/boot/vmlinuz-$UPD_RUNNING_KERNEL" "/boot/vmlinuz-0-rescue-0123456789abcdef"
  [ "${1:-}" != newer ] || touch "/boot/vmlinuz-$UPD_NEWER_KERNEL"
}

# The program in the background (its own process group, as under a service
# manager); UPD_PID is its process id. upd_wait collects it like tw.
upd_start() {
  setsid "$TW_BIN" "$@" >"$S/out/stdout" 2>"$S/out/stderr" </dev/null &
  UPD_PID=$!
  UPD_LABEL="tarnwick-cli $*"
}

upd_wait() {
  local status
  set +e
  wait "$UPD_PID"
  status=$?
  set -e
  program_ended "$UPD_LABEL" "$status"
}

# Waits (at most ~30 s) until a trail line matches REGEX.
upd_wait_trail() {
  for _ in $(seq 1 300); do
    upd_trail | grep -qE -- "$1" && return 0
    sleep 0.1
  done
  fail "no trail line matches /$1/: $(upd_trail)"
}

# ---- a local Debian repository for the real apt ----------------------------

UPD_PKG=tw-demo
UPD_CONF=/etc/tw-demo/tw-demo.conf

# Builds $UPD_PKG version VERSION into $S/debs; its configuration file holds
# "level = LEVEL". POSTINST, when given, is the body of its postinst script.
upd_repo_build() {  # VERSION LEVEL [POSTINST]
  local d="$S/pkgsrc/$1"
  mkdir -p "$d/DEBIAN" "$d/etc/tw-demo" "$d/usr/share/tw-demo" "$S/debs"
  if [ -n "${3:-}" ]; then
    printf '#!/bin/sh\n%s\n' "$3" > "$d/DEBIAN/postinst"
    chmod 0755 "$d/DEBIAN/postinst"
  fi
  cat > "$d/DEBIAN/control" <<EOF
Package: $UPD_PKG
Version: $1
Architecture: all
Maintainer: Tarnwick tests <tests@tarnwick.invalid>
Priority: optional
Section: misc
Description: small package for the system-update tests
 It ships one configuration file and one data file.
EOF
  echo "$UPD_CONF" > "$d/DEBIAN/conffiles"
  printf '# tw-demo settings\nlevel = %s\n' "$2" > "$d$UPD_CONF"
  echo "$1" > "$d/usr/share/tw-demo/version"
  dpkg-deb --root-owner-group --build "$d" "$S/debs/${UPD_PKG}_$1_all.deb" >/dev/null
}

# A flat repository at $S/repo holding the packages of VERSION... (or other
# packages of $S/debs, named by their file name), and an apt configuration
# that names only it.
upd_repo_publish() {  # VERSION|FILE.deb...
  local v deb r="$S/repo"
  mkdir -p "$r"
  : > "$r/Packages"
  for v in "$@"; do
    deb="${UPD_PKG}_${v}_all.deb"
    [[ $v != *.deb ]] || deb=$v
    cp "$S/debs/$deb" "$r/"
    {
      dpkg-deb -f "$r/$deb"
      echo "Filename: ./$deb"
      echo "Size: $(stat -c %s "$r/$deb")"
      echo "SHA256: $(sha256sum "$r/$deb" | cut -d' ' -f1)"
      echo
    } >> "$r/Packages"
  done
  {
    echo "Origin: tarnwick-tests"
    echo "Label: tarnwick-tests"
    echo "Date: $(LC_ALL=C date -u '+%a, %d %b %Y %H:%M:%S UTC')"
    echo "SHA256:"
    echo " $(sha256sum "$r/Packages" | cut -d' ' -f1) $(stat -c %s "$r/Packages") Packages"
  } > "$r/Release"
  chmod -R a+rX "$r"
  # Only the local repository; no hooks that reach outside the sandbox.
  rm -rf /etc/apt/sources.list.d /etc/apt/sources.list /etc/apt/apt.conf.d/20packagekit
  mkdir -p /etc/apt/sources.list.d
  echo "deb [trusted=yes] file:$r ./" > /etc/apt/sources.list
}

# tw-orphan, installed as a dependency that nothing needs any more: the next
# "apt-get autoremove" removes it.
upd_orphan_install() {
  local d="$S/pkgsrc/orphan"
  mkdir -p "$d/DEBIAN" "$d/usr/share/tw-orphan" "$S/debs"
  cat > "$d/DEBIAN/control" <<EOF
Package: tw-orphan
Version: 1.0
Architecture: all
Maintainer: Tarnwick tests <tests@tarnwick.invalid>
Priority: optional
Section: misc
Description: a dependency nothing needs any more
 For the system-update tests.
EOF
  echo 1.0 > "$d/usr/share/tw-orphan/version"
  dpkg-deb --root-owner-group --build "$d" "$S/debs/tw-orphan_1.0_all.deb" >/dev/null
  dpkg -i "$S/debs/tw-orphan_1.0_all.deb" >/dev/null
  apt-mark auto tw-orphan >/dev/null
}

# A package NAME 1.0 in $S/debs that depends on DEPENDS (nothing when empty).
upd_small_deb() {  # NAME [DEPENDS]
  local d="$S/pkgsrc/$1"
  mkdir -p "$d/DEBIAN" "$d/usr/share/$1" "$S/debs"
  {
    echo "Package: $1"
    echo "Version: 1.0"
    echo "Architecture: all"
    echo "Maintainer: Tarnwick tests <tests@tarnwick.invalid>"
    [ -z "${2:-}" ] || echo "Depends: $2"
    echo "Description: small package for the system-update tests"
    echo " For the dpkg repair test."
  } > "$d/DEBIAN/control"
  echo 1.0 > "$d/usr/share/$1/version"
  dpkg-deb --root-owner-group --build "$d" "$S/debs/$1_1.0_all.deb" >/dev/null
}

# Installs VERSION of $UPD_PKG with dpkg and SIGKILLs dpkg while the
# package's postinst runs (built with UPD_HANGING_POSTINST): dpkg is left
# interrupted, the package half-configured. While $UPD_POSTINST_FAILS
# exists, that postinst fails instead.
UPD_HANG=/run/tw-demo-hang
UPD_POSTINST_FAILS=/run/tw-demo-postinst-fails
# shellcheck disable=SC2034 # read by systemupdate.sh
UPD_HANGING_POSTINST="if [ -e $UPD_HANG ]; then echo \$\$ > $UPD_HANG.pid; exec sleep 300; fi
[ ! -e $UPD_POSTINST_FAILS ] || exit 1"
upd_interrupt_dpkg() {  # VERSION
  local dpkg_pid
  touch "$UPD_HANG"
  dpkg -i "$S/debs/${UPD_PKG}_$1_all.deb" >"$S/dpkg-interrupted.out" 2>&1 &
  dpkg_pid=$!
  for _ in $(seq 1 300); do
    [ -s "$UPD_HANG.pid" ] && break
    sleep 0.1
  done
  [ -s "$UPD_HANG.pid" ] || fail "the postinst never ran: $(cat "$S/dpkg-interrupted.out")"
  kill -KILL "$dpkg_pid"
  wait "$dpkg_pid" 2>/dev/null || true
  kill -KILL "$(cat "$UPD_HANG.pid")" 2>/dev/null || true
  rm -f "$UPD_HANG" "$UPD_HANG.pid"
}

# dpkg's view of the package: "VERSION STATUS".
upd_pkg_state() {  # [PACKAGE]
  dpkg-query -W -f='${Version} ${db:Status-Abbrev}' "${1:-$UPD_PKG}" 2>/dev/null | sed 's/ *$//'
}

# Holds the dpkg frontend lock from now until a line of FILE matches REGEX
# (at most MAX seconds), then appends a trail line with the package's state
# and lets go. UPD_HOLDER is its process id.
upd_hold_dpkg_lock() {  # FILE REGEX MAX
  /usr/bin/python3 "$UPD_DIR/lockholder.py" /var/lib/dpkg/lock-frontend "$S/lockholder.ready" \
    "$UPD_STATE" "$UPD_PKG" "$3" "$1" "$2" >"$S/lockholder.out" 2>&1 &
  # shellcheck disable=SC2034 # read by systemupdate.sh
  UPD_HOLDER=$!
  wait_ready "$S/lockholder.ready" "$S/lockholder.out" "the lock holder did not take the lock"
}

# ---- the host stays unchanged ------------------------------------------------

# The host's root file system, read-only, at $S/host: the overlays of this
# sandbox are not in it.
upd_host_view() {
  if ! mountpoint -q "$S/host"; then
    mkdir -p "$S/host"
    mount --bind / "$S/host"
    mount -o remount,bind,ro "$S/host"
  fi
}

# Records the host's /usr (every entry's inode, size, times, mode, owner and
# link target) and the host's dpkg status file under the name NAME.
upd_host_snapshot() {  # NAME
  upd_host_view
  [ "$(stat -c %d "$S/host/usr")" = "$(stat -c %d "$S/host")" ] ||
    fail "/usr is a file system of its own on this host; extend upd_host_snapshot"
  find "$S/host/usr" -xdev -printf '%P %i %s %T@ %C@ %m %U %G %l\n' | sort > "$S/host-usr.$1"
  sha256sum < "$S/host/var/lib/dpkg/status" > "$S/host-status.$1"
}

upd_host_unchanged() {  # NAME_BEFORE NAME_AFTER
  cmp -s "$S/host-status.$1" "$S/host-status.$2" || fail "the host's dpkg status file changed"
  if ! cmp -s "$S/host-usr.$1" "$S/host-usr.$2"; then
    diff "$S/host-usr.$1" "$S/host-usr.$2" | head -n 20 >&2
    fail "the host's /usr changed"
  fi
  ! grep -q "^Package: $UPD_PKG\$" "$S/host/var/lib/dpkg/status" || fail "$UPD_PKG is in the host's dpkg status"
  echo "host unchanged: $(wc -l < "$S/host-usr.$2") entries under /usr, dpkg status $(cut -c1-16 "$S/host-status.$2")"
}

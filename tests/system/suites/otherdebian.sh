# The amd64 release package on Debian 11 and 13. In a throw-away root of
# that release (made on the host beforehand, prepare/otherdebian.sh) the
# package is installed with the release's apt; then system-update, chrooted
# in the root, upgrades a package from a local repository with the root's own
# apt-get and dpkg, against the stand-in API, log collector, exporter and
# agent, which run in this sandbox's network namespace. The package comes
# from TW_RELEASE_DIST; without it the tests skip.

# shellcheck source=../standins/api/api.sh
source "$TW_SYSTEST/standins/api/api.sh"
# shellcheck source=../standins/update/update.sh
source "$TW_SYSTEST/standins/update/update.sh"

OD_ROOT=""

# Commands inside the root, with a clean environment as a service has.
od_inroot() {
  chroot "$OD_ROOT" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

od_deb() {
  local debs=("$TW_RELEASE_DIST"/tarnwick-cli_*_amd64.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "want one amd64 package in $TW_RELEASE_DIST"
  echo "${debs[0]}"
}

# The prepared root of CODENAME unpacked on a tmpfs at $OD_ROOT, with /proc,
# a minimal /dev (and its own pseudo-terminals) and an empty /run.
od_root() {  # CODENAME
  local tarball
  tarball=$(cat "$TW_PREPARED/otherdebian/$1" 2>/dev/null) && [ -f "$tarball" ] ||
    fail "no Debian $1 root was prepared (logs/otherdebian.prepare.log)"
  OD_ROOT=$S/root-$1
  mkdir -p "$OD_ROOT"
  mount -t tmpfs -o mode=0755 od-root "$OD_ROOT"
  tar -C "$OD_ROOT" -xf "$tarball"
  mount -t proc proc "$OD_ROOT/proc"
  root_dev "$OD_ROOT"
  # apt logs the dpkg run through a terminal of its own.
  mkdir -p "$OD_ROOT/dev/pts"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$OD_ROOT/dev/pts"
  ln -s pts/ptmx "$OD_ROOT/dev/ptmx"
  mount -t tmpfs -o mode=0755 run "$OD_ROOT/run"
}

# The stand-in agent (and reboot) inside the root, sharing the trail of this
# sandbox; the peers started here, reachable from the root by name, the test
# API CA installed the Debian way, the agent's certificate in place; only the
# running kernel in /boot, so that no reboot is due.
od_peers() {
  mkdir -p "$UPD_STATE/real" "$OD_ROOT$UPD_STATE"
  cp "$UPD_DIR/trail.py" "$UPD_STATE/trail.py"
  : > "$UPD_STATE/trail"
  : > "$UPD_STATE/sources"
  mount --bind "$UPD_STATE" "$OD_ROOT$UPD_STATE"
  mkdir -p "$OD_ROOT$UPD_PUPPET_STATE" "$(dirname "$OD_ROOT$UPD_AGENT")"
  install -m 0755 "$UPD_DIR/tool" "$OD_ROOT$UPD_AGENT"
  install -m 0755 "$UPD_DIR/tool" "$OD_ROOT/usr/sbin/reboot"
  touch "$OD_ROOT/boot/vmlinuz-$(uname -r)"

  upd_peers
  cp /etc/hosts "$OD_ROOT/etc/hosts"
  echo "nameserver 127.0.0.1" > "$OD_ROOT/etc/resolv.conf"
  cp -a /etc/puppetlabs "$OD_ROOT/etc/"
  cp "$S/pki/api-test-ca.crt" "$OD_ROOT/usr/local/share/ca-certificates/tw-api-test-ca.crt"
  od_inroot update-ca-certificates >"$S/update-ca-certificates.out" 2>&1 ||
    fail "update-ca-certificates: $(cat "$S/update-ca-certificates.out")"
  grep -qF "$(sed -n 2p "$S/pki/api-test-ca.crt")" "$OD_ROOT/etc/ssl/certs/ca-certificates.crt" ||
    fail "the test CA is not in the root's bundle"
}

# The root's apt sees only a local repository with the packages of VERSION...
od_repo() {  # VERSION...
  upd_repo_publish "$@"
  rm -rf "$OD_ROOT/srv/tw-repo" "$OD_ROOT/etc/apt/sources.list" "$OD_ROOT/etc/apt/sources.list.d"
  mkdir -p "$OD_ROOT/etc/apt/sources.list.d"
  cp -a "$S/repo" "$OD_ROOT/srv/tw-repo"
  echo "deb [trusted=yes] file:/srv/tw-repo ./" > "$OD_ROOT/etc/apt/sources.list"
}

# dpkg's view of PACKAGE in the root: "VERSION STATUS".
od_pkg_state() {  # PACKAGE
  od_inroot dpkg-query -W -f='${Version} ${db:Status-Abbrev}' "$1" 2>/dev/null | sed 's/ *$//'
}

# The whole scenario on Debian CODENAME (VERSION_ID VERSION).
od_scenario() {  # CODENAME VERSION_ID
  [ -n "${TW_RELEASE_DIST:-}" ] || skip "TW_RELEASE_DIST is not set"
  local codename=$1 deb version conf changed
  deb=$(od_deb)
  version=$(dpkg-deb -f "$deb" Version)
  upd_host_snapshot before
  od_root "$codename"
  # shellcheck disable=SC1091 # the os-release of the root just made
  expect_eq "$(. "$OD_ROOT/etc/os-release" && echo "$VERSION_CODENAME $VERSION_ID")" "$codename $2" \
    "the root's release"

  # The package, with the release's apt: its dependencies resolve there.
  cp "$deb" "$OD_ROOT/tmp/"
  run_program "apt-get install ./$(basename "$deb")" \
    od_inroot sh -c "cd /tmp && apt-get install -y ./$(basename "$deb")"
  expect_status 0
  expect_eq "$(od_inroot dpkg-query -W -f='${Status} ${Version}' tarnwick-cli)" \
    "install ok installed $version"
  expect_eq "$(od_inroot dpkg --audit)" ""
  run_program "tarnwick-cli --version" od_inroot tarnwick-cli --version
  expect_status 0
  expect_match "$OUT$ERR" "${version%%-*}"

  od_peers
  # tw-demo 1.0 installed, its configuration file changed by the admin;
  # the repository offers 2.0 with a changed file.
  upd_repo_build 1.0 1
  upd_repo_build 2.0 2
  cp "$S/debs/${UPD_PKG}_1.0_all.deb" "$OD_ROOT/tmp/"
  od_inroot dpkg -i "/tmp/${UPD_PKG}_1.0_all.deb" >"$S/dpkg-i.out" 2>&1 ||
    fail "dpkg -i tw-demo 1.0: $(cat "$S/dpkg-i.out")"
  od_repo 2.0
  conf=$OD_ROOT$UPD_CONF
  echo "level = tuned here" >> "$conf"
  changed=$(cat "$conf")
  expect_eq "$(od_pkg_state "$UPD_PKG")" "1.0 ii"

  run_program "chroot: tarnwick-cli system-update" od_inroot tarnwick-cli system-update
  expect_status 0
  expect_eq "$(od_pkg_state "$UPD_PKG")" "2.0 ii"
  expect_eq "$(cat "$OD_ROOT/usr/share/tw-demo/version")" "2.0"
  # dpkg kept the admin's file (confold) and put the new one beside it.
  expect_eq "$(cat "$conf")" "$changed" "the changed configuration file"
  expect_eq "$(cat "$conf.dpkg-dist")" "# tw-demo settings
level = 2" "the package's new configuration file"
  expect_eq "$(od_inroot dpkg --audit)" ""
  expect_match "$OUT" "Unpacking $UPD_PKG \\(2\\.0\\) over \\(1\\.0\\)"
  expect_match "$(api_requests)" "^PUT /api/window/close/customer/acme/certname/$API_CERTNAME/date/[0-9-]+/type/manual$"
  expect_match "$(upd_calls)" "^puppet agent --disable "
  expect_match "$(upd_calls)" "^puppet agent --enable$"
  [ ! -e "$OD_ROOT$UPD_DISABLE_LOCK" ] || fail "the agent was left disabled"
  expect_match "$ERR" 'level=INFO .*msg="service window is closed now for this respective node"$'
  expect_no_match "$ERR" 'level=(WARN|ERROR)'
  # Nothing of this reached the host.
  [ ! -e "/usr/share/tw-demo" ] || fail "tw-demo's files are on the host"
  upd_host_snapshot after
  upd_host_unchanged before after
}

test_bullseye() {
  od_scenario bullseye 11
}

test_trixie() {
  od_scenario trixie 13
}

# A throw-away root with a real RPM package manager for system-update:
# helpers of the rpmfamilies suite and of the demo, sourced after lib.sh,
# api.sh and update.sh inside the sandbox. The unpacked trees and the small
# packages (build.sh) are prepared on the host: $TW_PREPARED/rpmfamilies/dnf
# and .../zypper hold the trees' paths, .../rpms the packages.
#
#   rf_root [--bare] PM DIST  the overlay at $RF_ROOT, set up as DIST (rocky,
#                             ol, sles) with PM (dnf, zypper); only for the
#                             static release executable (rf_make_root: any)
#   rf_install PKG...         rpm -i of prepared packages
#   rf_repo / rf_publish      local repositories (createrepo_c)
#   rf_peers / rf_recorders   stand-ins in the root, recorders of its tools
#   rf_run / rf_start / rf_run_on_tty   system-update chrooted, bounded
#   rf_expect_*               the state after a run

RF_ROOT=""
RF_PM=""
RF_RPMS=$TW_PREPARED/rpmfamilies/rpms
# A bound on each run, so that a run that waits for ever fails the test.
RF_LIMIT=60
RF_RUNNING=5.14.0-362.el9.x86_64
# shellcheck disable=SC2034 # read by rpmfamilies.sh
RF_NEWER=5.14.0-427.el9.x86_64
RF_METRICS=/var/lib/node_exporter/tarnwick_system_update.prom
RF_SCAN_COMMENT="server updated, 15/25 CVEs fixed (critical: 2/3, high: 3/5, medium: 4/7, low: 6/10), 10 remaining"
# shellcheck disable=SC2034 # read by rpmfamilies.sh
RF_HANG=/run/tw-slow-hang
# What every scenario has installed: the shell the scriptlets ask for and
# the packages the CA step queries.
RF_BASE=(tw-base-1.0-1 ca-certificates-1.0-1 openssl-1.0-1 ca-certificates-cacert-1.0-1
  ca-certificates-mozilla-1.0-1)

# The program under test must run alone in a foreign root: the static
# release executable.
rf_require_release() {
  [ -n "${TW_RELEASE_STAGE:-}" ] || skip "TW_RELEASE_STAGE is not set (the release executable runs in these roots)"
  ! readelf -lW "$TW_BIN" 2>/dev/null | grep -q 'program interpreter' ||
    skip "$TW_BIN is not statically linked"
}

# Commands inside the root, with a clean environment as a service has.
rf_inroot() {
  chroot "$RF_ROOT" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# rf_do LABEL COMMAND...: a set-up step in the root that must work.
rf_do() {
  local label=$1
  shift
  rf_inroot "$@" >"$S/step.out" 2>&1 || fail "$label: $(tail -n 20 "$S/step.out")"
}

# A fresh overlay of the prepared PM root (dnf or zypper) at $RF_ROOT, as a
# server of DISTRIBUTION (rocky, ol, sles): /proc, a minimal /dev, an empty
# /run; rpm's database at /var/lib/rpm with RF_BASE installed; the package
# manager set up as the distribution ships it, with no repository; the
# release executable at /usr/sbin/tarnwick-cli. --bare: no RF_BASE and no
# executable.
rf_root() {  # [--bare] PM DISTRIBUTION
  rf_require_release
  rf_make_root "$@"
}

rf_make_root() {  # [--bare] PM DISTRIBUTION
  local tree bare=0
  [ "$1" != --bare ] || { bare=1; shift; }
  RF_PM=$1
  tree=$(cat "$TW_PREPARED/rpmfamilies/$1" 2>/dev/null) && [ -d "$tree" ] ||
    fail "no $1 root was prepared (logs/rpmfamilies.prepare.log)"
  [ -d "$RF_RPMS" ] || fail "no packages were prepared in $RF_RPMS"
  upd_host_snapshot before
  RF_ROOT=$S/root
  # The layers get a tmpfs of their own: when the checkout (and so $S) lies
  # under /tmp, $S is seen through the sandbox's /tmp overlay, and an
  # overlay's upper layer cannot be on another overlay.
  local layers=/run/tw-rpm-root-layers
  mkdir -p "$RF_ROOT" "$layers"
  mount -t tmpfs -o mode=0755 rpm-root-layers "$layers"
  mkdir -p "$layers/up" "$layers/wk"
  mount -t overlay overlay -o "lowerdir=$S/host$tree,upperdir=$layers/up,workdir=$layers/wk" "$RF_ROOT"
  mount -t proc proc "$RF_ROOT/proc"
  # dnf needs-restarting takes the boot time from /proc/1's inode, which a
  # fresh proc mount makes when it is first looked up: at boot on a server,
  # here now, before any package is installed; held open so it stays.
  # shellcheck disable=SC2034 # only held open, never read
  exec {RF_PROC1}<"$RF_ROOT/proc/1"
  root_dev "$RF_ROOT"
  mount -t tmpfs -o mode=0755 run "$RF_ROOT/run"

  mkdir -p "$RF_ROOT/etc/rpm"
  echo "%_dbpath /var/lib/rpm" > "$RF_ROOT/etc/rpm/macros"
  rf_do "rpm --initdb" rpm --initdb
  case $1 in
    dnf)
      # RHEL's settings (best, skip_if_unavailable off), its release, its
      # yum; none of Debian's extras.
      cp "$RF_ROOT/etc/dnf/dnf-strict.conf" "$RF_ROOT/etc/dnf/dnf.conf"
      printf '[main]\nenabled=0\n' > "$RF_ROOT/etc/dnf/plugins/local.conf"
      echo 9 > "$RF_ROOT/etc/dnf/vars/releasever"
      ln -sfn dnf-3 "$RF_ROOT/usr/bin/yum"
      mkdir -p "$RF_ROOT/etc/yum.repos.d"
      ;;
    zypper)
      mkdir -p "$RF_ROOT/etc/zypp/repos.d"
      printf 'glibc\nkernel\n' > "$RF_ROOT/etc/zypp/needreboot"
      ;;
    *) fail "rf_root: no package manager $1" ;;
  esac
  upd_os "$2"
  rm -f "$RF_ROOT/etc/os-release"
  cp /etc/os-release "$RF_ROOT/etc/os-release"
  mkdir -p "$RF_ROOT/var/lib/node_exporter"
  [ $bare = 0 ] || return 0
  rf_install "${RF_BASE[@]}"
  install -m 0755 "$TW_BIN" "$RF_ROOT/usr/sbin/tarnwick-cli"
}

# Installs NAME-VERSION-RELEASE... of the prepared packages with rpm.
rf_install() {
  local p files=()
  mkdir -p "$RF_ROOT/tmp/fixtures"
  for p in "$@"; do
    cp "$RF_RPMS/$p.noarch.rpm" "$RF_ROOT/tmp/fixtures/"
    files+=("/tmp/fixtures/$p.noarch.rpm")
  done
  rf_do "rpm -i $*" rpm -i "${files[@]}"
}

# The stand-ins inside the root, sharing the trail of this sandbox: the
# agent, reboot, uname (running kernel $RF_RUNNING, whose image is in /boot)
# and the peers started here, reachable from the root by name, the test
# API's CA in the root's bundle, the agent's certificate in place.
rf_peers() {
  mkdir -p "$UPD_STATE/real" "$RF_ROOT$UPD_STATE"
  cp "$UPD_DIR/trail.py" "$UPD_STATE/trail.py"
  : > "$UPD_STATE/trail"
  : > "$UPD_STATE/sources"
  mount --bind "$UPD_STATE" "$RF_ROOT$UPD_STATE"
  mkdir -p "$RF_ROOT$UPD_PUPPET_STATE" "$(dirname "$RF_ROOT$UPD_AGENT")"
  install -m 0755 "$UPD_DIR/tool" "$RF_ROOT$UPD_AGENT"
  install -m 0755 "$UPD_DIR/tool" "$RF_ROOT/usr/sbin/reboot"
  cp "$RF_ROOT/usr/bin/uname" "$UPD_STATE/real/uname"
  install -m 0755 "$UPD_DIR/tool" "$RF_ROOT/usr/bin/uname"
  echo "$RF_RUNNING" > "$UPD_STATE/uname-r"
  touch "$RF_ROOT/boot/vmlinuz-$RF_RUNNING"

  upd_peers
  cp /etc/hosts "$RF_ROOT/etc/hosts"
  echo "nameserver 127.0.0.1" > "$RF_ROOT/etc/resolv.conf"
  cp -a /etc/puppetlabs "$RF_ROOT/etc/"
  cp "$S/pki/api-test-ca.crt" "$RF_ROOT/usr/local/share/ca-certificates/tw-api-test-ca.crt"
  rf_do update-ca-certificates update-ca-certificates
}

# Recorders in front of the package tools of the root: each call the
# program makes is in the trail (with ZYPP_LOCK_TIMEOUT when set), then the
# real program runs.
rf_recorders() {
  local n real
  for n in rpm yum dnf zypper; do
    [ -e "$RF_ROOT/usr/bin/$n" ] || continue
    real=$(readlink -f "$RF_ROOT/usr/bin/$n")
    cp -p "$real" "$UPD_STATE/real/$n"
    rm -f "$RF_ROOT/usr/bin/$n"
    install -m 0755 "$UPD_DIR/tool" "$RF_ROOT/usr/bin/$n"
  done
}

# A local repository NAME at /srv/repo-NAME with the packages given, and
# the package manager's file for it. --gpgcheck: packages must be signed;
# --signed: the metadata is signed with a new key that the root does not
# trust yet (zypper); --gone: the repository's address leads nowhere.
rf_repo() {  # [--gpgcheck] [--signed] [--gone] NAME PACKAGE...
  local gpgcheck=0 signed=0 gone=0 name url dir p
  while [[ ${1:-} == --* ]]; do
    case $1 in
      --gpgcheck) gpgcheck=1 ;;
      --signed) signed=1 ;;
      --gone) gone=1 ;;
      *) fail "rf_repo: unknown option $1" ;;
    esac
    shift
  done
  name=$1
  shift
  dir=/srv/repo-$name
  url=file://$dir
  [ $gone = 0 ] || url=file:///srv/gone-$name
  mkdir -p "$RF_ROOT$dir"
  for p in "$@"; do cp "$RF_RPMS/$p.noarch.rpm" "$RF_ROOT$dir/"; done
  rf_do "createrepo_c $dir" createrepo_c -q "$dir"
  [ $signed = 0 ] || rf_sign "$dir"
  case $RF_PM in
    dnf)
      printf '[%s]\nname=%s\nbaseurl=%s\nenabled=1\ngpgcheck=%s\n' \
        "$name" "$name" "$url" "$gpgcheck" > "$RF_ROOT/etc/yum.repos.d/$name.repo"
      ;;
    zypper)
      {
        printf '[%s]\nname=%s\nbaseurl=%s\nenabled=1\nautorefresh=1\ntype=rpm-md\n' "$name" "$name" "$url"
        if [ $signed = 1 ]; then
          printf 'gpgcheck=1\nrepo_gpgcheck=1\npkg_gpgcheck=0\n'
        else
          printf 'gpgcheck=%s\n' "$gpgcheck"
        fi
      } > "$RF_ROOT/etc/zypp/repos.d/$name.repo"
      ;;
  esac
}

# Publishes PACKAGE... in the existing repository NAME.
rf_publish() {  # NAME PACKAGE...
  local dir=/srv/repo-$1 p
  shift
  for p in "$@"; do cp "$RF_RPMS/$p.noarch.rpm" "$RF_ROOT$dir/"; done
  rf_do "createrepo_c --update $dir" createrepo_c -q --update "$dir"
}

# Signs the repository's metadata with a key made here, and puts the key
# beside it where zypper offers it for import. The root's gpg does it (the
# host may have none), with a keyring of its own that zypper never reads.
rf_sign() {  # DIR
  local gh=/tmp/tw-signing
  # shellcheck disable=SC2174 # only the home itself is private; its parents exist
  mkdir -p -m 0700 "$RF_ROOT$gh"
  rf_do "gpg --quick-gen-key" gpg --homedir "$gh" -q --batch --pinentry-mode loopback --passphrase '' \
    --quick-gen-key 'Tarnwick tests <tests@tarnwick.invalid>' ed25519 sign never
  rf_do "gpg --detach-sign" gpg --homedir "$gh" -q --batch -a --detach-sign \
    -o "$1/repodata/repomd.xml.asc" "$1/repodata/repomd.xml"
  rf_inroot gpg --homedir "$gh" -q --batch -a --export > "$RF_ROOT$1/repodata/repomd.xml.key"
  rf_do "gpgconf --kill" gpgconf --homedir "$gh" --kill gpg-agent
}

# A licence the user must agree to before PACKAGE (NAME-VERSION-RELEASE in
# repository REPO) is installed, in the repository's susedata as SUSE's
# repositories carry it.
rf_eula() {  # REPO PACKAGE
  local dir=/srv/repo-$1 p=$2 n v r sum
  r=${p##*-}
  v=${p%-*}
  v=${v##*-}
  n=${p%-"$v"-"$r"}
  sum=$(sha256sum "$RF_ROOT$dir/$p.noarch.rpm" | cut -d' ' -f1)
  cat > "$RF_ROOT/tmp/susedata.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<susedata xmlns="http://linux.duke.edu/metadata/susedata" packages="1">
  <package pkgid="$sum" name="$n" arch="noarch">
    <version epoch="0" ver="$v" rel="$r"/>
    <eula>Terms of use of $n: installing it means you agree.</eula>
  </package>
</susedata>
EOF
  rf_do "modifyrepo_c susedata" modifyrepo_c --mdtype=susedata /tmp/susedata.xml "$dir/repodata"
}

# The root's packages apart from RF_BASE: NAME-VERSION-RELEASE, sorted, on
# one line.
rf_pkgs() {
  rf_inroot rpm -qa --qf '%{NAME}-%{VERSION}-%{RELEASE}\n' 2>/dev/null |
    grep -vxE 'tw-base-.*|ca-certificates(-cacert|-mozilla)?-.*|openssl-.*' | sort | tr '\n' ' ' | sed 's/ $//'
}

rf_expect_pkgs() {
  expect_eq "$(rf_pkgs)" "$1" "packages in the rpm database"
}

# The command line of system-update inside the root; NAME=VALUE arguments
# go into its environment.
rf_cmdline() {
  local envs=()
  while [[ ${1:-} == *=* ]]; do envs+=("$1"); shift; done
  echo chroot "$RF_ROOT" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${envs[@]}" \
    /usr/sbin/tarnwick-cli system-update "$@"
}

# system-update as a service manager starts it: a session of its own, no
# terminal, standard input /dev/null. [NAME=VALUE...] [ARGS...]
rf_run() {
  local cmd
  read -r -a cmd <<<"$(rf_cmdline "$@")"
  run_program "service: tarnwick-cli system-update $*" \
    timeout -k 5 "$RF_LIMIT" setsid "${cmd[@]}" </dev/null
  [ "$STATUS" != 124 ] || fail "system-update did not end by itself within $RF_LIMIT s"
}

# The same in the background; rf_wait collects it.
rf_start() {
  local cmd
  read -r -a cmd <<<"$(rf_cmdline "$@")"
  timeout -k 5 "$RF_LIMIT" setsid "${cmd[@]}" </dev/null >"$S/out/stdout" 2>"$S/out/stderr" &
  # shellcheck disable=SC2034 # read by update.sh's upd_wait
  UPD_PID=$!
  # shellcheck disable=SC2034 # read by update.sh's upd_wait
  UPD_LABEL="service, in the background: tarnwick-cli system-update $*"
}

rf_wait() {
  upd_wait
  [ "$STATUS" != 124 ] || fail "system-update did not end by itself within $RF_LIMIT s"
}

# system-update from an operator's terminal that nobody types on: the
# terminal is its controlling terminal and its input, output and error
# (all kept in $S/out/stderr).
rf_run_on_tty() {
  local cmd
  read -r -a cmd <<<"$(rf_cmdline "$@")"
  : > "$S/out/stdout"
  set +e
  /usr/bin/python3 "$TW_SYSTEST/standins/rpm/ontty.py" "$RF_LIMIT" "$S/out/stderr" "${cmd[@]}"
  STATUS=$?
  set -e
  program_ended "terminal: tarnwick-cli system-update $*" "$STATUS"
  [ "$STATUS" != 124 ] || fail "system-update did not end by itself within $RF_LIMIT s: it waits on its terminal"
}

# The metrics file's value of METRIC (a full name with labels), or "absent".
rf_metric() {
  local f=$RF_ROOT$RF_METRICS v
  [ -f "$f" ] || { echo "no file"; return; }
  v=$(awk -v m="$1" '$1 == m { print $2; exit }' "$f")
  echo "${v:-absent}"
}

# The outcome the metrics file gives (the label whose value is 1).
rf_outcome() {
  sed -n 's/^tarnwick_system_update_last_run_outcome{outcome="\([a-z_]*\)"} 1$/\1/p' "$RF_ROOT$RF_METRICS" 2>/dev/null
}

# "closed: COMMENT" when the window was closed (with the request's body's
# comment), "open" when no close request came.
rf_window() {
  local n i found=open
  n=$(api_req count)
  for ((i = 0; i < n; i++)); do
    if [ "$(api_req field $i method)" = PUT ]; then
      found="closed: $(api_req field $i body | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["comments"])')"
    fi
  done
  echo "$found"
}

# The run's state: exit status, the rpm database, the outcome, the window,
# and what the distribution said about a reboot (0, 1 or absent). What was
# seen goes to the log first, in one line.
rf_expect_run() {  # STATUS OUTCOME closed|open RECOMMENDED PACKAGES
  local window
  window=$(rf_window)
  echo "observed: status=$STATUS outcome=$(rf_outcome) window=${window%%:*}" \
    "reboot_recommended=$(rf_metric tarnwick_system_update_reboot_recommended)" \
    "reboot_required=$(rf_metric tarnwick_system_update_reboot_required) packages=[$(rf_pkgs)]"
  expect_status "$1"
  rf_expect_pkgs "$5"
  expect_eq "$(rf_outcome)" "$2" "outcome in the metrics file"
  if [ "$3" = closed ]; then
    expect_eq "$window" "closed: $RF_SCAN_COMMENT" "service window"
  else
    expect_eq "$window" "open" "service window"
  fi
  # The agent is given back whatever happened to the update.
  [ ! -e "$RF_ROOT$UPD_DISABLE_LOCK" ] || fail "the agent was left disabled"
  expect_eq "$(rf_metric tarnwick_system_update_reboot_recommended)" "$4" "reboot_recommended"
}

# Every package-manager command the program ran (from the recorders'
# trail), and nothing of this test on the host.
rf_expect_commands_and_host() {
  local calls
  calls=$(upd_calls)
  if [ "$RF_PM" = zypper ]; then
    # No prompt may wait: every zypper command line is non-interactive.
    local line zypper_calls
    zypper_calls=$(grep -E '^zypper( |$)' <<<"$calls" || true)
    [ -n "$zypper_calls" ] || fail "no zypper command was recorded"
    while IFS= read -r line; do
      [[ $line == "zypper --non-interactive "* ]] ||
        fail "a zypper command without --non-interactive: $line"
    done <<<"$zypper_calls"
  fi
  rf_expect_host_unchanged
}

# The host has no rpm database, no zypper settings, and its /usr and dpkg
# status are as before; the root's rpm database is where RPM distributions
# keep it.
rf_expect_host_unchanged() {
  # Debian's rpm ships /var/lib/rpm empty.
  [ -z "$(ls -A "$S/host/var/lib/rpm" 2>/dev/null)" ] || fail "an rpm database appeared on the host (/var/lib/rpm)"
  [ ! -e "$S/host/root/.rpmdb" ] || fail "an rpm database appeared under the host's /root"
  [ ! -e "$S/host/etc/zypp" ] || fail "zypper settings appeared on the host (/etc/zypp)"
  [ ! -e "$RF_ROOT/root/.rpmdb" ] || fail "the root's rpm kept a database under /root"
  [ -e "$RF_ROOT/var/lib/rpm/rpmdb.sqlite" ] || fail "no rpm database at the root's /var/lib/rpm"
  upd_host_snapshot after
  upd_host_unchanged before after
}


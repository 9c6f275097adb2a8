# system-update on the RHEL and SLES families with their real package
# managers: Debian's own dnf (as yum) and zypper, each in a throw-away root
# made on the host beforehand (prepare/rpmfamilies.sh), whose rpm database
# is at /var/lib/rpm as on those distributions. Each test lays an overlay of
# its own over the prepared tree, installs small packages (standins/rpm)
# with rpm, publishes local file:// repositories with createrepo_c, and runs
# the static release executable chrooted there, as a service manager starts
# it (own session, no terminal) or from a terminal nobody types on, against
# the stand-in API, log collector, exporter, agent and reboot, which run in
# this sandbox's network namespace. What is checked is state: the rpm
# database, /etc, the API's requests, the metrics file, the exit status; and
# that the run ends by itself. The host is checked to be unchanged.

source "$TW_SYSTEST/standins/api/api.sh"
source "$TW_SYSTEST/standins/update/update.sh"

RF_ROOT=""
RF_PM=""
RF_RPMS=$TW_PREPARED/rpmfamilies/rpms
# A bound on each run, so that a run that waits for ever fails the test.
RF_LIMIT=60
RF_RUNNING=5.14.0-362.el9.x86_64
RF_NEWER=5.14.0-427.el9.x86_64
RF_METRICS=/var/lib/node_exporter/tarnwick_system_update.prom
RF_SCAN_COMMENT="server updated, 15/25 CVEs fixed (critical: 2/3, high: 3/5, medium: 4/7, low: 6/10), 10 remaining"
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
  local tree d name major minor bare=0
  [ "$1" != --bare ] || { bare=1; shift; }
  RF_PM=$1
  tree=$(cat "$TW_PREPARED/rpmfamilies/$1" 2>/dev/null) && [ -d "$tree" ] ||
    fail "no $1 root was prepared (logs/rpmfamilies.prepare.log)"
  [ -d "$RF_RPMS" ] || fail "no packages were prepared in $RF_RPMS"
  upd_host_snapshot before
  RF_ROOT=$S/root
  mkdir -p "$RF_ROOT" "$S/root.up" "$S/root.wk"
  mount -t overlay overlay -o "lowerdir=$S/host$tree,upperdir=$S/root.up,workdir=$S/root.wk" "$RF_ROOT"
  mount -t proc proc "$RF_ROOT/proc"
  # dnf needs-restarting takes the boot time from /proc/1's inode, which a
  # fresh proc mount makes when it is first looked up: at boot on a server,
  # here now, before any package is installed; held open so it stays.
  exec {RF_PROC1}<"$RF_ROOT/proc/1"
  mount -t tmpfs -o mode=0755 dev "$RF_ROOT/dev"
  for d in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
    IFS=: read -r name major minor <<<"$d"
    mknod -m 0666 "$RF_ROOT/dev/$name" c "$major" "$minor"
  done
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
# beside it where zypper offers it for import.
rf_sign() {  # DIR
  local gh=$S/gnupg
  mkdir -p -m 0700 "$gh"
  GNUPGHOME=$gh gpg -q --batch --pinentry-mode loopback --passphrase '' \
    --quick-gen-key 'Tarnwick tests <tests@tarnwick.invalid>' ed25519 sign never 2>"$S/gpg.out" ||
    fail "gpg: $(cat "$S/gpg.out")"
  GNUPGHOME=$gh gpg -q --batch -a --detach-sign -o "$RF_ROOT$1/repodata/repomd.xml.asc" \
    "$RF_ROOT$1/repodata/repomd.xml"
  GNUPGHOME=$gh gpg -q --batch -a --export > "$RF_ROOT$1/repodata/repomd.xml.key"
  GNUPGHOME=$gh gpgconf --kill gpg-agent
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
  UPD_PID=$!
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
    local line
    while IFS= read -r line; do
      [ -z "$line" ] || [[ $line == "zypper --non-interactive "* ]] ||
        fail "a zypper command without --non-interactive: $line"
    done < <(grep -E '^zypper( |$)' <<<"$calls" || true)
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

# ---- the scenarios, each for dnf (a Rocky 9 server) and zypper (SLES 15) ----

rf_os() {
  if [ "$1" = dnf ]; then echo rocky; else echo sles; fi
}

# An edited %config(noreplace) file: the admin's file stays, the package's
# new one is put beside it; the window is closed with the scan's comment.
# Started by a service manager, or (tty) from a terminal.
rf_edited_config() {  # PM [tty]
  rf_root "$1" "$(rf_os "$1")"
  rf_install tw-demo-1.0-1
  rf_repo updates tw-demo-2.0-1
  echo "level = tuned here" >> "$RF_ROOT/etc/tw-demo/tw-demo.conf"
  rf_peers
  rf_recorders
  if [ "${2:-}" = tty ]; then rf_run_on_tty; else rf_run; fi
  rf_expect_run 0 updated closed 0 "tw-demo-2.0-1"
  expect_eq "$(cat "$RF_ROOT/etc/tw-demo/tw-demo.conf")" "level = 1
level = tuned here" "the edited configuration file"
  expect_eq "$(cat "$RF_ROOT/etc/tw-demo/tw-demo.conf.rpmnew")" "level = 2" "the package's new file"
  expect_eq "$(cat "$RF_ROOT/usr/share/tw-demo/version")" "2.0" "the package's data"
  expect_eq "$(rf_metric tarnwick_system_update_reboot_required)" 0 "reboot_required"
  expect_no_match "$(upd_calls)" '^reboot'
  rf_expect_commands_and_host
}

test_dnf_edited_config() { rf_edited_config dnf; }
test_zypper_edited_config() { rf_edited_config zypper; }
test_dnf_edited_config_on_a_terminal() { rf_edited_config dnf tty; }
test_zypper_edited_config_on_a_terminal() { rf_edited_config zypper tty; }

# Oracle Linux is updated with yum as RHEL is.
test_dnf_oracle_linux() {
  rf_root dnf ol
  rf_install tw-demo-1.0-1
  rf_repo updates tw-demo-2.0-1
  rf_peers
  rf_run
  rf_expect_run 0 updated closed 0 "tw-demo-2.0-1"
  expect_no_match "$ERR" 'unknown distribution'
  rf_expect_host_unchanged
}

rf_nothing_to_do() {  # PM
  rf_root "$1" "$(rf_os "$1")"
  rf_install tw-demo-2.0-1
  rf_repo updates tw-demo-2.0-1
  rf_peers
  rf_run
  rf_expect_run 0 updated closed 0 "tw-demo-2.0-1"
  [ ! -e "$RF_ROOT/etc/tw-demo/tw-demo.conf.rpmnew" ] || fail "a .rpmnew without an update"
  rf_expect_host_unchanged
}

test_dnf_nothing_to_do() { rf_nothing_to_do dnf; }
test_zypper_nothing_to_do() { rf_nothing_to_do zypper; }

# The package manager fetched the metadata a moment ago; then an update is
# published. The run's refresh must see it.
rf_fresh_cache() {  # PM
  rf_root "$1" "$(rf_os "$1")"
  rf_install tw-demo-1.0-1
  rf_repo updates tw-demo-1.0-1
  if [ "$1" = dnf ]; then
    rf_do "yum makecache" yum makecache
  else
    rf_do "zypper refresh" zypper --non-interactive refresh
  fi
  rf_publish updates tw-demo-2.0-1
  rf_peers
  rf_run
  rf_expect_run 0 updated closed 0 "tw-demo-2.0-1"
  rf_expect_host_unchanged
}

test_dnf_update_published_while_the_cache_is_fresh() { rf_fresh_cache dnf; }
test_zypper_update_published_while_the_cache_is_fresh() { rf_fresh_cache zypper; }

# A kernel update: with --no-reboot the newer kernel waits (reboot_required)
# and the distribution recommends a reboot; the next run reboots into it.
rf_kernel() {  # PM
  rf_root "$1" "$(rf_os "$1")"
  rf_install "kernel-5.14.0-362.el9"
  rf_repo updates "kernel-5.14.0-427.el9"
  rf_peers
  rf_recorders
  rf_run --no-reboot
  if [ "$1" = dnf ]; then
    # A kernel is installed beside the running one.
    rf_expect_run 0 updated closed 1 "kernel-5.14.0-362.el9 kernel-5.14.0-427.el9"
  else
    rf_expect_run 0 updated closed 1 "kernel-5.14.0-427.el9"
  fi
  expect_eq "$(rf_metric tarnwick_system_update_reboot_required)" 1 "reboot_required"
  [ -f "$RF_ROOT/boot/vmlinuz-$RF_NEWER" ] || fail "the new kernel's image is not in /boot"
  expect_no_match "$(upd_calls)" '^reboot'

  upd_trail_reset
  rf_run
  # The reboot stand-in ends the program as a shutdown would.
  expect_status 143
  expect_match "$(upd_calls)" '^reboot --force$'
  expect_eq "$(rf_outcome)" updated "outcome of the run that reboots"
  expect_eq "$(rf_metric tarnwick_system_update_reboot_required)" 0 "reboot_required when rebooting"
  rf_expect_commands_and_host
}

test_dnf_kernel_update_and_reboot() { rf_kernel dnf; }
test_zypper_kernel_update_and_reboot() { rf_kernel zypper; }

# A glibc update: no newer kernel, so no reboot; the distribution's own
# tool says a reboot is due, and the run says so.
rf_glibc() {  # PM
  rf_root "$1" "$(rf_os "$1")"
  rf_install glibc-2.34-1 tw-demo-1.0-1
  rf_repo updates glibc-2.34-2 tw-demo-2.0-1
  rf_peers
  rf_run
  rf_expect_run 0 updated closed 1 "glibc-2.34-2 tw-demo-2.0-1"
  expect_eq "$(rf_metric tarnwick_system_update_reboot_required)" 0 "reboot_required"
  expect_no_match "$(upd_calls)" '^reboot'
  if [ "$1" = dnf ]; then
    expect_match "$ERR" 'level=WARN .*the distribution recommends a reboot.*glibc'
  else
    # zypper needs-rebooting names no package.
    expect_match "$ERR" 'level=WARN .*the distribution recommends a reboot'
  fi
  rf_expect_host_unchanged
}

test_dnf_glibc_update_and_the_reboot_hint() { rf_glibc dnf; }
test_zypper_glibc_update_and_the_reboot_hint() { rf_glibc zypper; }

# A package whose %pre fails: the others are upgraded, that one stays; the
# run says the update failed and leaves the window open.
rf_failing_pre() {  # PM
  rf_root "$1" "$(rf_os "$1")"
  rf_install tw-pre-1.0-1 tw-demo-1.0-1
  rf_repo updates tw-pre-2.0-1 tw-demo-2.0-1
  rf_peers
  rf_run
  rf_expect_run 0 update_failed open absent "tw-demo-2.0-1 tw-pre-1.0-1"
  rf_expect_host_unchanged
}

test_dnf_failing_pre() { rf_failing_pre dnf; }
test_zypper_failing_pre() { rf_failing_pre zypper; }

# A package whose %post fails is installed all the same (zypper: 107); the
# update counts as done, with a warning.
rf_failing_post() {  # PM
  rf_root "$1" "$(rf_os "$1")"
  rf_install tw-post-1.0-1 tw-demo-1.0-1
  rf_repo updates tw-post-2.0-1 tw-demo-2.0-1
  rf_peers
  rf_run
  rf_expect_run 0 updated closed 0 "tw-demo-2.0-1 tw-post-2.0-1"
  if [ "$1" = zypper ]; then
    expect_match "$ERR" 'level=WARN .*(script|%post)'
  fi
  rf_expect_host_unchanged
}

test_dnf_failing_post() { rf_failing_post dnf; }
test_zypper_failing_post() { rf_failing_post zypper; }

# One of two repositories cannot be reached. zypper goes on with the other
# and names the failed one; dnf, with RHEL's skip_if_unavailable=False,
# refuses to update, and the run says so.
rf_one_unreachable() {  # PM
  rf_root "$1" "$(rf_os "$1")"
  rf_install tw-demo-1.0-1
  rf_repo updates tw-demo-2.0-1
  rf_repo --gone mirror
  rf_peers
  rf_recorders
  rf_run
  if [ "$1" = zypper ]; then
    rf_expect_run 0 updated closed 0 "tw-demo-2.0-1"
    expect_match "$ERR" 'level=WARN .*mirror'
  else
    rf_expect_run 0 update_failed open absent "tw-demo-1.0-1"
  fi
  rf_expect_commands_and_host
}

test_dnf_one_of_two_repositories_unreachable() { rf_one_unreachable dnf; }
test_zypper_one_of_two_repositories_unreachable() { rf_one_unreachable zypper; }

# No repository can be reached: never reported as updated, window open.
rf_all_unreachable() {  # PM
  rf_root "$1" "$(rf_os "$1")"
  rf_install tw-demo-1.0-1
  rf_repo --gone updates
  rf_repo --gone mirror
  rf_peers
  rf_run
  if [ "$1" = zypper ]; then
    # The refresh fails as a whole: the run ends there.
    rf_expect_run 1 repositories_failed open absent "tw-demo-1.0-1"
    expect_match "$ERR" 'unable to update repository'
  else
    rf_expect_run 0 update_failed open absent "tw-demo-1.0-1"
  fi
  rf_expect_host_unchanged
}

test_dnf_all_repositories_unreachable() { rf_all_unreachable dnf; }
test_zypper_all_repositories_unreachable() { rf_all_unreachable zypper; }

# A package with a licence in the repository is updated: the update agrees.
test_zypper_license() {
  rf_root zypper sles
  rf_install tw-eula-1.0-1
  rf_repo updates tw-eula-2.0-1
  rf_eula updates tw-eula-2.0-1
  rf_peers
  rf_recorders
  rf_run
  rf_expect_run 0 updated closed 0 "tw-eula-2.0-1"
  expect_match "$(upd_calls)" '^zypper --non-interactive .*update .*--auto-agree-with-licenses'
  rf_expect_commands_and_host
}

# From a terminal, a repository signed with a key zypper does not trust
# yet: zypper would ask on the terminal. The run ends by itself, the key is
# not imported, that repository's update is not installed, the other
# repository's is, and the skipped one is named.
test_zypper_untrusted_key_on_a_terminal() {
  rf_root zypper sles
  rf_install tw-demo-1.0-1 tw-extra-1.0-1
  rf_repo updates tw-demo-2.0-1
  rf_repo --signed extra tw-extra-2.0-1
  rf_peers
  rf_recorders
  rf_run_on_tty
  rf_expect_run 0 updated closed 0 "tw-demo-2.0-1 tw-extra-1.0-1"
  expect_match "$ERR" 'level=WARN .*extra'
  rf_expect_commands_and_host
}

# From a terminal, packages the root cannot verify (gpgcheck, unsigned):
# dnf refuses them; the run ends by itself and says the update failed.
test_dnf_unverifiable_packages_on_a_terminal() {
  rf_root dnf rocky
  rf_install tw-demo-1.0-1
  rf_repo --gpgcheck updates tw-demo-2.0-1
  rf_peers
  rf_run_on_tty
  rf_expect_run 0 update_failed open absent "tw-demo-1.0-1"
  rf_expect_host_unchanged
}

# Another run of the package manager holds its lock (installing tw-slow,
# whose %post waits while $RF_HANG exists): the run waits for it, then
# updates.
rf_hold() {  # PACKAGE-VERSION: starts the holder, returns in its %post
  touch "$RF_ROOT$RF_HANG"
  if [ "$RF_PM" = dnf ]; then
    setsid chroot "$RF_ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      yum install -y "$1" >"$S/holder.out" 2>&1 </dev/null &
  else
    setsid chroot "$RF_ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      zypper --non-interactive install "$1" >"$S/holder.out" 2>&1 </dev/null &
  fi
  RF_HOLDER=$!
  local i
  for i in $(seq 1 600); do
    [ -s "$RF_ROOT$RF_HANG.pid" ] && return 0
    kill -0 "$RF_HOLDER" 2>/dev/null || break
    sleep 0.1
  done
  fail "the holder never reached the %post: $(tail -n 20 "$S/holder.out")"
}

# Waits until the run's package manager says (in its own log) that it
# waits for the holder.
rf_wait_for_waiter() {
  local log pattern i
  if [ "$RF_PM" = dnf ]; then
    log=$RF_ROOT/var/log/dnf.log pattern='Waiting for process with pid'
  else
    log=$RF_ROOT/var/log/zypper.log pattern='Waiting whether pid [0-9]* ends'
  fi
  for i in $(seq 1 600); do
    grep -qE "$pattern" "$log" 2>/dev/null && return 0
    kill -0 "$UPD_PID" 2>/dev/null || { rf_wait; fail "the run ended without waiting for the lock"; }
    sleep 0.1
  done
  fail "the run's package manager never waited for the lock"
}

rf_lock_held() {  # PM
  rf_root "$1" "$(rf_os "$1")"
  rf_install tw-slow-1.0-1 tw-demo-1.0-1
  rf_repo updates tw-slow-2.0-1 tw-demo-2.0-1
  rf_peers
  rf_hold tw-slow-2.0
  rf_recorders
  rf_start
  rf_wait_for_waiter
  rm -f "$RF_ROOT$RF_HANG"
  wait "$RF_HOLDER" || fail "the holder failed: $(tail -n 20 "$S/holder.out")"
  rf_wait
  rf_expect_run 0 updated closed 0 "tw-demo-2.0-1 tw-slow-2.0-1"
  if [ "$1" = zypper ]; then
    expect_match "$(upd_call_env '^zypper ')" '(^| )ZYPP_LOCK_TIMEOUT=[1-9][0-9]*( |$)'
  fi
  rf_expect_commands_and_host
}

test_dnf_another_dnf_holds_the_lock() { rf_lock_held dnf; }
test_zypper_another_zypper_holds_the_lock() { rf_lock_held zypper; }

# An earlier run cut off with SIGKILL during a %post left both versions of
# that package in the rpm database. The next run updates the rest and
# removes nothing; on the RHEL family it names the duplicate.
rf_after_sigkill() {  # PM
  rf_root "$1" "$(rf_os "$1")"
  rf_install tw-slow-1.0-1 tw-demo-1.0-1
  rf_repo updates tw-slow-2.0-1 tw-demo-2.0-1
  rf_peers
  rf_hold tw-slow-2.0
  kill -KILL -- -"$RF_HOLDER"
  wait "$RF_HOLDER" 2>/dev/null || true
  rm -f "$RF_ROOT$RF_HANG"
  rf_expect_pkgs "tw-demo-1.0-1 tw-slow-1.0-1 tw-slow-2.0-1"
  rf_run
  rf_expect_run 0 updated closed 0 "tw-demo-2.0-1 tw-slow-1.0-1 tw-slow-2.0-1"
  [ "$1" != dnf ] || expect_match "$ERR" 'level=WARN .*tw-slow-1\.0-1.*tw-slow-2\.0-1'
  rf_expect_host_unchanged
}

test_dnf_after_a_run_cut_off_during_post() { rf_after_sigkill dnf; }
test_zypper_after_a_run_cut_off_during_post() { rf_after_sigkill zypper; }

# ---- the release's RPM package, installed with the package manager --------

# The x86_64 package installed from its file: the package manager takes
# what it requires from the repository (the shell, the CA certificates),
# runs its scriptlets (systemctl recorded) and leaves the program runnable.
rf_install_release_package() {  # PM INSTALL-COMMAND...
  [ -n "${TW_RELEASE_DIST:-}" ] || skip "TW_RELEASE_DIST is not set"
  local pm=$1 rpms version
  shift
  rpms=("$TW_RELEASE_DIST"/tarnwick-cli-*.x86_64.rpm)
  [ ${#rpms[@]} -eq 1 ] && [ -f "${rpms[0]}" ] || fail "want one x86_64 package in $TW_RELEASE_DIST"
  rf_root --bare "$pm" "$(rf_os "$pm")"
  rf_repo updates "${RF_BASE[@]}"
  mkdir -p "$UPD_STATE/real" "$RF_ROOT$UPD_STATE"
  cp "$UPD_DIR/trail.py" "$UPD_STATE/trail.py"
  : > "$UPD_STATE/trail"
  : > "$UPD_STATE/sources"
  mount --bind "$UPD_STATE" "$RF_ROOT$UPD_STATE"
  install -m 0755 "$UPD_DIR/tool" "$RF_ROOT/usr/bin/systemctl"
  cp "${rpms[0]}" "$RF_ROOT/tmp/"
  version=$(rf_inroot rpm -qp --qf '%{VERSION}-%{RELEASE}' "/tmp/$(basename "${rpms[0]}")")
  run_program "$*" rf_inroot sh -c "cd /tmp && $* ./$(basename "${rpms[0]}")"
  expect_status 0
  expect_eq "$(rf_inroot rpm -q --qf '%{NAME} %{VERSION}-%{RELEASE}\n' tarnwick-cli tw-base ca-certificates)" \
    "tarnwick-cli $version
tw-base 1.0-1
ca-certificates 1.0-1" "the package and what it requires, from the repository"
  expect_eq "$(rf_inroot rpm -V tarnwick-cli)" "" "rpm -V"
  # The first installation's scriptlet: the preset enables the timers.
  expect_match "$(upd_calls)" '^systemctl --no-reload preset tarnwick-cli-run-openvox.timer tarnwick-cli-system-update.timer '
  [ -f "$RF_ROOT/usr/lib/systemd/system/tarnwick-cli-system-update.timer" ] || fail "no timer unit"
  [ -f "$RF_ROOT/etc/sysconfig/tarnwick-cli" ] || fail "no settings file"
  run_program "tarnwick-cli --version" rf_inroot tarnwick-cli --version
  expect_status 0
  expect_match "$OUT$ERR" "${version%%-*}"
  rf_expect_host_unchanged
}

test_dnf_installs_the_release_package() {
  rf_install_release_package dnf dnf install -y
}

test_zypper_installs_the_release_package() {
  # The release's packages are not signed: without a terminal to answer
  # zypper's question, it must be told.
  rf_install_release_package zypper zypper --non-interactive --no-gpg-checks install
}

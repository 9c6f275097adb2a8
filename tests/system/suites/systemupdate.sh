# system-update end to end: the real binary against the stand-in API, log
# collector and security exporter, with stand-ins for the agent and for every
# program the update starts, all recording into one ordered trail (see
# standins/update). One test runs Debian's real apt and dpkg.

# shellcheck source=../standins/api/api.sh
source "$TW_SYSTEST/standins/api/api.sh"
# shellcheck source=../standins/update/update.sh
source "$TW_SYSTEST/standins/update/update.sh"

CERT=$API_CERTNAME  # web1.acme.example: customer "acme"
DISABLE_REASON="puppet has been disabled by the system-update"
SCAN_COMMENT="server updated, 15/25 CVEs fixed (critical: 2/3, high: 3/5, medium: 4/7, low: 6/10), 10 remaining"
NOOP_RUN="puppet agent -t --noop --detailed-exitcodes --environment"
# The record of a run waiting for a busy package manager.
SU_WAIT_RECORD='level=INFO .*(wait.*lock|lock.*wait)'
DISABLE="puppet agent --disable '$DISABLE_REASON'"

# A server of DISTRIBUTION inside an open window, with every stand-in in place.
su_setup() {  # DISTRIBUTION [upd_peers options]
  local os=$1
  shift
  upd_init
  upd_standins apt apt-get dpkg-query yum dnf rpm zypper opkg uname reboot
  upd_os "$os"
  upd_peers "$@"
  # The host's own reboot flag must not speak for the server under test.
  rm -f /run/reboot-required /run/reboot-required.pkgs
}

# The date the close request must carry: the window's zone at the time of
# the run (the run may straddle midnight there).
su_dates() {
  TZ=$UPD_TZ date +%F
}

# su_update: tw system-update, noting the window's date before and after the
# run for su_calls.
su_update() {
  SU_DATE_BEFORE=$(su_dates)
  tw system-update
  SU_DATE_AFTER=$(su_dates)
}

su_close_path() {  # TYPE
  echo "/api/window/close/customer/acme/certname/$CERT/date/DATE/type/$1"
}

# The trail with the close request's date written as DATE when it is the
# window's date before or after the run (the run may straddle midnight
# there), by default su_update's; any other date stays and shows in the
# comparison.
su_calls() {  # [DATE_BEFORE DATE_AFTER]
  upd_calls | sed -E "s#/date/(${1:-$SU_DATE_BEFORE}|${2:-$SU_DATE_AFTER})/#/date/DATE/#"
}

su_close_body() {
  local n i
  n=$(api_req count)
  for ((i = 0; i < n; i++)); do
    if [ "$(api_req field $i method)" = PUT ]; then api_req field $i body; fi
  done
}

# TEXT with the characters that extended regular expressions treat specially
# escaped.
su_re() {
  sed 's/[][().*+?^$|{}\\]/\\&/g' <<<"$1"
}

su_count() {  # TEXT REGEX
  grep -cE -- "$2" <<<"$1" || true
}

# dpkg's force options that are on by default ([*] in its help).
su_dpkg_default_forces() {
  dpkg --force-help | sed -n 's/^ *\[\*\] *\([a-z-]*\).*/\1/p'
}

# ---- nothing happens outside an open window ------------------------------------

test_closed_window() {
  su_setup debian
  upd_kernels newer
  upd_replies --closed
  tw system-update
  expect_status 0
  expect_eq "$(upd_calls)" "API GET /api/window/now"
  expect_match "$ERR" 'level=WARN .*msg="exiting, service window is inactive"$'
  expect_no_match "$ERR" 'level=ERROR'
  [ ! -e "$UPD_DISABLE_LOCK" ] || fail "the agent was disabled"
}

test_api_unreachable() {
  su_setup debian
  upd_kernels newer
  kill "$(cat "$API_DIR/ready")"
  tw system-update
  expect_status 0
  expect_match "$ERR" 'level=ERROR .*msg="unable to get service window status" error='
  expect_eq "$(upd_calls)" ""
}

# Host checks fail with status 1 before the API is asked anything; the
# release file has been read and PATH set by then.
test_host_checks_fail_before_any_request() {
  su_setup debian
  echo 'deploy:x:1500:1500:Deploy:/nonexistent:/usr/sbin/nologin' >> /etc/passwd
  run_program "system-update as deploy" setpriv --reuid=1500 --regid=1500 --clear-groups \
    "$TW_BIN" system-update --certname "$CERT"
  expect_status 1
  expect_match "$ERR" 'level=ERROR .*msg="this command needs to be run as the root user, current user is \\"deploy\\""$'

  write_os_release <<'OS'
ID=debian
VERSION_ID="12"
OS
  tw system-update
  expect_status 1
  expect_match "$ERR" 'level=ERROR .*msg="NAME env variable not set"$'

  write_os_release <<'OS'
NAME="AlmaLinux"
ID="almalinux"
OS
  tw system-update
  expect_status 1
  expect_match "$ERR" 'level=ERROR .*msg="OS not supported: failed determining the os distribution: unknown distribution"$'

  expect_eq "$(api_req count)" 0
  expect_eq "$(upd_calls)" ""
}

# ---- the whole run ---------------------------------------------------------------

test_debian_whole_trail() {
  su_setup debian
  upd_kernels newer
  # An automatic window pins the environment through its tag.
  upd_replies --type automatic --tag feature-x.1
  su_update
  # Ended by the reboot, as a shutdown would.
  expect_status 143
  expect_eq "$(su_calls)" "API GET /api/window/now
apt update
dpkg-query -W ca-certificates openssl
API GET /api/customer/settings/acme
collector [$CERT] stdout: lock file not found
$NOOP_RUN feature_x_1
$DISABLE
apt-get update
apt-get --with-new-pkgs upgrade -y
apt-get autoremove -y
exporter POST /scan
API PUT $(su_close_path automatic)
puppet agent --enable
uname -r
reboot --force"
  expect_eq "$(su_close_body)" "{\"comments\": \"$SCAN_COMMENT\"}"

  # The certificate step runs before the update sets its environment; every
  # apt-get runs non-interactively with dpkg told to keep changed
  # configuration files, dpkg's default force options kept.
  expect_eq "$(upd_call_env '^apt update')" ""
  expect_eq "$(upd_call_env '^dpkg-query')" ""
  local cmd envs forces f
  for cmd in "apt-get update" "apt-get --with-new-pkgs upgrade -y" "apt-get autoremove -y"; do
    envs=$(upd_call_env "^$cmd( |\$)")
    expect_match "$envs" '(^| )DEBIAN_FRONTEND=noninteractive( |$)'
    forces=$(sed -n 's/.*DPKG_FORCE=\([^ ]*\).*/\1/p' <<<"$envs" | tr ',' '\n')
    for f in confdef confold $(su_dpkg_default_forces); do
      grep -qx -- "$f" <<<"$forces" || fail "$cmd: DPKG_FORCE lacks $f: $envs"
    done
  done

  expect_match "$ERR" 'level=INFO .*msg="using the environment pinned by the automatic service window" environment=feature_x_1$'
  expect_match "$ERR" 'level=INFO .*msg="everything is fine with puppet agent run, let.s continue\."$'
  expect_match "$ERR" "level=INFO .*msg=\"post-update scan completed\" comment=\"$(su_re "$SCAN_COMMENT")\"\$"
  expect_match "$ERR" 'level=INFO .*msg="service window is closed now for this respective node"$'
  expect_match "$ERR" "level=INFO .*msg=\"a newer kernel is installed, rebooting now\" installed_kernel=$UPD_NEWER_KERNEL running_kernel=$UPD_RUNNING_KERNEL\$"
  # Enabled once, before the reboot; the reboot ends the run.
  expect_eq "$(su_count "$ERR" 'msg="ending system-update"')" 1
  expect_no_match "$ERR" 'level=ERROR'
  [ ! -e "$UPD_DISABLE_LOCK" ] || fail "the agent is still disabled"
  # The package manager's output is shown; the refreshes are quiet.
  expect_match "$OUT" '^apt-get: done \(apt-get --with-new-pkgs upgrade -y\)$'
  expect_no_match "$OUT" 'apt-get update'
}

# The distribution's commands, in the same frame. The window here is manual:
# the environment comes from the API.
test_rocky_and_sles() {
  su_setup rocky
  upd_kernels
  local frame_end
  frame_end="exporter POST /scan
API PUT $(su_close_path manual)
puppet agent --enable
uname -r"
  su_update
  expect_status 0
  expect_eq "$(su_calls)" "API GET /api/window/now
yum repolist
rpm -q ca-certificates openssl
API GET /api/customer/settings/acme
collector [$CERT] stdout: lock file not found
API GET /api/servers/environment/certname/$CERT
$NOOP_RUN production
$DISABLE
yum makecache --refresh
dnf -q repoquery '--disablerepo=*' --duplicates --queryformat '%{name}-%{evr}.%{arch}'
yum update -y
$frame_end
dnf needs-restarting -r
puppet agent --enable"
  expect_match "$ERR" 'msg="running yum repolist/update"'
  expect_eq "$(su_count "$ERR" 'msg="ending system-update"')" 2
  expect_eq "$(su_close_body)" "{\"comments\": \"$SCAN_COMMENT\"}"

  # Two repositories, one of them unreachable; the update installs and one
  # %post fails (107): a successful update, said in WARNs.
  upd_trail_reset
  upd_os sles
  upd_action "zypper --non-interactive --xmlout repos" \
    "echo '<stream><repo-list><repo alias=\"base\" enabled=\"1\"></repo><repo alias=\"expired\" enabled=\"1\"></repo><repo alias=\"off\" enabled=\"0\"></repo></repo-list></stream>'"
  upd_action "zypper --non-interactive refresh expired" 'echo "Repository '"'"'expired'"'"' is invalid."; exit 4'
  upd_action "zypper --non-interactive update -y --auto-agree-with-licenses" \
    'echo "warning: %post(tw-post-1.1-1.noarch) scriptlet failed, exit status 1"; exit 107'
  su_update
  expect_status 0
  expect_eq "$(su_calls)" "API GET /api/window/now
zypper --non-interactive --xmlout repos
zypper --non-interactive refresh base
zypper --non-interactive refresh expired
rpm -q ca-certificates openssl ca-certificates-cacert ca-certificates-mozilla
API GET /api/customer/settings/acme
collector [$CERT] stdout: lock file not found
API GET /api/servers/environment/certname/$CERT
$NOOP_RUN production
$DISABLE
zypper --non-interactive --xmlout repos
zypper --non-interactive refresh base
zypper --non-interactive refresh expired
zypper --non-interactive update -y --auto-agree-with-licenses
$frame_end
zypper --non-interactive needs-rebooting
puppet agent --enable"
  expect_match "$ERR" 'level=WARN .*msg="some repositories could not be refreshed, going on without them" repositories=expired$'
  expect_match "$ERR" 'level=WARN .*msg="the packages were installed but some of their scripts failed" scripts=%post\(tw-post-1\.1-1\.noarch\)$'
  expect_no_match "$ERR" 'level=ERROR'
  # zypper's output is shown once it ends.
  expect_match "$OUT" '^warning: %post\(tw-post-1\.1-1\.noarch\) scriptlet failed'
  expect_eq "$(su_close_body | tail -n 1)" "{\"comments\": \"$SCAN_COMMENT\"}"
  # zypper waits for its own lock.
  expect_match "$(upd_call_env '^zypper --non-interactive update')" '(^| )ZYPP_LOCK_TIMEOUT=600( |$)'
  expect_no_match "$(upd_call_env '^zypper --non-interactive update')" 'DEBIAN_FRONTEND'
}

# A SLES server none of whose repositories can be refreshed: the run fails
# before the agent and the update, and the window stays open.
test_sles_no_repository_reachable() {
  su_setup sles
  mkdir -p /var/lib/node_exporter
  upd_kernels
  upd_action "zypper --non-interactive --xmlout repos" \
    "echo '<stream><repo-list><repo alias=\"base\" enabled=\"1\"></repo></repo-list></stream>'"
  upd_action "zypper --non-interactive refresh base" 'exit 4'
  tw system-update
  expect_status 1
  expect_match "$ERR" 'msg="unable to update repository: no repository could be refreshed \(base\): exit status 4"'
  expect_eq "$(upd_calls | grep -E '^(zypper|puppet|rpm)')" "zypper --non-interactive --xmlout repos
zypper --non-interactive refresh base"
  su_expect_metrics repositories_failed 0 -
  expect_no_match "$(api_requests)" '^PUT'
}

# Turris OS has no update routine of its own here: the certificate step
# works, nothing is updated, the window is closed with the scan's comment,
# and exit code 4 of the agent counts as success. Oracle Linux is updated
# as RHEL is.
test_turrisos_and_ol() {
  su_setup turrisos
  upd_kernels
  upd_action "$NOOP_RUN production" 'default_action "$@"; exit 4'
  su_update
  expect_status 0
  expect_eq "$(su_calls | grep -vE '^(API GET|collector)')" "opkg update
opkg list-installed ca-certificates openssl
$NOOP_RUN production
$DISABLE
exporter POST /scan
API PUT $(su_close_path manual)
puppet agent --enable
uname -r
puppet agent --enable"
  expect_match "$ERR" 'level=ERROR .*msg="unknown distribution" distribution=turrisos$'
  expect_eq "$(su_close_body)" "{\"comments\": \"$SCAN_COMMENT\"}"

  upd_trail_reset
  upd_os ol
  upd_action "$NOOP_RUN production" 'default_action "$@"; exit 2'
  su_update
  expect_status 0
  expect_eq "$(su_calls | grep -vE '^(API GET|collector)')" "yum repolist
rpm -q ca-certificates openssl
$NOOP_RUN production
$DISABLE
yum makecache --refresh
dnf -q repoquery '--disablerepo=*' --duplicates --queryformat '%{name}-%{evr}.%{arch}'
yum update -y
exporter POST /scan
API PUT $(su_close_path manual)
puppet agent --enable
uname -r
dnf needs-restarting -r
puppet agent --enable"
  expect_no_match "$ERR" 'unknown distribution'
  expect_no_match "$ERR" 'level=ERROR'
}

# A router that ships no zone database: the close request still carries the
# date in the window's zone, from the copy built into the executable.
test_router_without_zone_database() {
  su_setup turrisos
  upd_kernels
  upd_action "$NOOP_RUN production" 'default_action "$@"; exit 4'
  # The expected dates come from the zone's file kept aside.
  cp "/usr/share/zoneinfo/$UPD_TZ" "$S/window-zone"
  mount -t tmpfs -o size=64k,mode=0755 tw-no-zoneinfo /usr/share/zoneinfo
  [ -z "$(ls -A /usr/share/zoneinfo)" ] || fail "the zone database is still there"
  local d1 d2
  d1=$(TZ=":$S/window-zone" date +%F)
  tw system-update
  d2=$(TZ=":$S/window-zone" date +%F)
  expect_status 0
  # A date in UTC (or any other zone) stays in the trail and shows.
  expect_eq "$(su_calls "$d1" "$d2" | grep '^API PUT')" "API PUT $(su_close_path manual)"
  expect_eq "$(su_close_body)" "{\"comments\": \"$SCAN_COMMENT\"}"
  expect_no_match "$ERR" 'failed to get timezone'
}

# ---- the agent's state -------------------------------------------------------------

test_agent_disabled_before() {
  su_setup debian
  upd_kernels
  echo '{"disabled_message":"maintenance by hand"}' > "$UPD_DISABLE_LOCK"
  tw system-update
  expect_status 0
  expect_match "$ERR" 'level=WARN .*msg="openvox agent was disabled before system-update, will skip openvox operations"$'
  expect_no_match "$(upd_calls)" '^(puppet|collector)'
  expect_eq "$(upd_calls | grep -E '^(apt-get|exporter|API PUT|uname)' | sed 's#/date/.*##')" "apt-get update
apt-get --with-new-pkgs upgrade -y
apt-get autoremove -y
exporter POST /scan
API PUT /api/window/close/customer/acme/certname/$CERT
uname -r"
  expect_no_match "$ERR" 'ending system-update'
  expect_eq "$(cat "$UPD_DISABLE_LOCK")" '{"disabled_message":"maintenance by hand"}'
}

# An agent run already going on: the run lock is checked at once and every
# 5 s; each check that finds no agent leaves one line at the collector.
test_agent_running_then_lock_removed() {
  su_setup debian
  upd_kernels
  upd_action "puppet agent -t" 'hold_run_lock 6'
  "$UPD_AGENT" agent -t >/dev/null 2>&1 &
  for _ in $(seq 1 100); do
    [ -e "$UPD_RUN_LOCK" ] && break
    sleep 0.1
  done
  [ -e "$UPD_RUN_LOCK" ] || fail "the stand-in agent took no run lock"
  tw system-update
  expect_status 0
  expect_eq "$(upd_calls | grep -E '^(puppet|agent|collector)')" "puppet agent -t
agent run lock removed
collector [$CERT] stdout: lock file not found
$NOOP_RUN production
$DISABLE
puppet agent --enable
puppet agent --enable"
  expect_match "$(upd_calls)" '^apt-get --with-new-pkgs upgrade -y$'
  expect_no_match "$ERR" 'puppet still running'
}

# The report-only run fails: nothing is disabled, no package is touched, the
# window stays open.
test_noop_run_failing() {
  su_setup debian
  upd_kernels
  local case code
  for case in exit:1 exit:4 start-failure signal:KILL; do
    upd_trail_reset
    chmod 0755 "$UPD_AGENT"
    code=${case#*:}
    case $case in
      exit:*) upd_action "$NOOP_RUN production" "default_action \"\$@\"; exit $code" ;;
      start-failure) chmod 0644 "$UPD_AGENT"; code=1 ;;
      signal:*) upd_action "$NOOP_RUN production" "kill -s $code \$\$"; code=-1 ;;
    esac
    tw system-update
    expect_status 0
    expect_match "$ERR" "level=ERROR .*msg=\"puppet failed, aborting\\.\" exit_code=$code\$"
    expect_match "$ERR" "level=ERROR .*msg=\"unable to run puppet-agent\" error=\"puppet failed with exit code: $code\"\$"
    case $case in
      start-failure | signal:*) expect_match "$ERR" 'level=ERROR .*msg="stdout error" error=' ;;
    esac
    expect_no_match "$(upd_calls)" '^(puppet agent --(disable|enable)|apt-get|exporter|API PUT|uname)'
    [ ! -e "$UPD_DISABLE_LOCK" ] || fail "$case: the agent was disabled"
  done
  chmod 0755 "$UPD_AGENT"
}

# ---- flags -------------------------------------------------------------------------

test_skip_openvox() {
  su_setup debian
  upd_kernels
  tw system-update --skip-openvox
  expect_status 0
  expect_match "$ERR" 'level=INFO .*msg="Openvox-agent run will be skipped"$'
  expect_eq "$(upd_calls | sed 's#/date/.*##')" "API GET /api/window/now
apt update
dpkg-query -W ca-certificates openssl
API GET /api/customer/settings/acme
apt-get update
apt-get --with-new-pkgs upgrade -y
apt-get autoremove -y
exporter POST /scan
API PUT /api/window/close/customer/acme/certname/$CERT
puppet agent --enable
uname -r"
  expect_match "$ERR" "msg=\"running kernel is already the newest installed kernel, no reboot needed\" kernel=$UPD_RUNNING_KERNEL\$"
  expect_eq "$(su_count "$ERR" 'msg="ending system-update"')" 1
}

test_no_reboot() {
  su_setup debian
  upd_kernels newer
  tw system-update --no-reboot
  expect_status 0
  expect_eq "$(upd_calls | tail -n 4 | sed 's#/date/.*##')" "API PUT /api/window/close/customer/acme/certname/$CERT
puppet agent --enable
uname -r
puppet agent --enable"
  expect_match "$ERR" "level=INFO .*msg=\"a newer kernel is installed but reboot is disabled, not rebooting\" installed_kernel=$UPD_NEWER_KERNEL running_kernel=$UPD_RUNNING_KERNEL\$"
  expect_eq "$(su_count "$ERR" 'msg="ending system-update"')" 2
  expect_eq "$(su_count "$ERR" 'msg="successfully enabled puppet"')" 2
}

test_disk_too_small_for_reboot() {
  su_setup debian
  mount_small_fs /boot 16384
  fill_to /boot 5000000
  upd_kernels newer
  local free
  free=$(avail_bytes /boot)
  tw system-update
  expect_status 0
  expect_match "$ERR" "level=ERROR .*msg=\"disk space is low\" error=\"/boot has $free bytes of space left, exiting\"\$"
  expect_match "$ERR" 'level=ERROR .*msg="unable to check kernel and reboot" error="disk space is low: /boot has '
  expect_eq "$(upd_calls | tail -n 3)" "puppet agent --enable
uname -r
puppet agent --enable"
  umount /boot
}

# ---- interrupted runs ------------------------------------------------------------------

# A signal while the packages are being upgraded: the agent is enabled again
# and the run ends with 128 + the signal's number, going no further. SIGTERM
# goes to the whole process group (a service manager stopping the unit),
# SIGHUP to the program alone.
test_signal_during_upgrade() {
  su_setup debian
  upd_kernels newer
  upd_action "apt-get --with-new-pkgs upgrade -y" 'echo "Unpacking..."; sleep 60'
  local sig want
  for sig in TERM HUP; do
    upd_trail_reset
    upd_start system-update
    upd_wait_trail '^apt-get --with-new-pkgs upgrade -y'
    [ -e "$UPD_DISABLE_LOCK" ] || fail "the agent is not disabled during the upgrade"
    if [ $sig = TERM ]; then
      kill -TERM -- "-$UPD_PID"
      want=143
    else
      kill -HUP "$UPD_PID"
      want=129
    fi
    upd_wait
    expect_status "$want"
    expect_eq "$(upd_calls | sed -n '/^apt-get --with-new-pkgs/,$p')" "apt-get --with-new-pkgs upgrade -y
puppet agent --enable"
    [ ! -e "$UPD_DISABLE_LOCK" ] || fail "SIG$sig: the agent was left disabled"
    expect_match "$ERR" 'level=INFO .*msg="successfully enabled puppet"$'
    expect_no_match "$(api_requests)" '^PUT /api/window/close'
    # The upgrade itself is left to the signal's sender.
    kill -KILL -- "-$UPD_PID" 2>/dev/null || true
  done
}

# ---- Debian's own apt and dpkg ---------------------------------------------------------

# A Debian host whose real apt and dpkg work on an overlaid /usr, with the
# peers and kernel images in place; the host's /usr and dpkg status
# are recorded first, for upd_host_unchanged.
su_real_apt_setup() {
  upd_init
  upd_host_snapshot before
  upd_standins uname reboot
  upd_os debian
  upd_peers
  upd_kernels
}

# A local repository with tw-demo 2.0; 1.0 is installed and its configuration
# file changed here; another process holds the dpkg frontend lock when the run
# starts. The run waits for the lock, upgrades, keeps the changed file and
# leaves dpkg consistent. apt runs as root: /usr is overlaid too, and the
# host's /usr and dpkg status are checked afterwards.
test_real_apt_and_dpkg() {
  su_real_apt_setup
  upd_repo_build 1.0 1
  upd_repo_build 2.0 2
  upd_repo_publish 2.0
  dpkg -i "$S/debs/${UPD_PKG}_1.0_all.deb" >/dev/null
  echo "level = tuned here" >> "$UPD_CONF"
  local changed
  changed=$(sha256sum < "$UPD_CONF")
  expect_eq "$(upd_pkg_state)" "1.0 ii"
  upd_orphan_install
  expect_eq "$(upd_pkg_state tw-orphan)" "1.0 ii"

  # Held until the program says that it waits for the lock.
  : > "$S/out/stderr"
  upd_hold_dpkg_lock "$S/out/stderr" "$SU_WAIT_RECORD" 120
  tw system-update
  wait "$UPD_HOLDER" || fail "the lock holder failed: $(cat "$S/lockholder.out")"
  expect_status 0
  expect_eq "$(upd_pkg_state)" "2.0 ii"
  expect_eq "$(sha256sum < "$UPD_CONF")" "$changed"
  expect_match "$(cat "$UPD_CONF.dpkg-dist")" '^level = 2$'
  expect_eq "$(dpkg --audit)" ""
  expect_eq "$(cat /usr/share/tw-demo/version)" "2.0"
  # autoremove really ran: the unneeded package is gone (here only).
  expect_eq "$(upd_pkg_state tw-orphan)" ""
  [ ! -e /usr/share/tw-orphan/version ] || fail "tw-orphan's file is still there"
  # One record while the run waited for the lock.
  expect_eq "$(su_count "$ERR" "$SU_WAIT_RECORD")" 1
  # The lock was let go with 1.0 still in place; the upgrade came after.
  expect_eq "$(upd_calls | grep -E '^(lock holder|puppet agent --disable|exporter)')" "$DISABLE
lock holder: releasing the dpkg lock, $UPD_PKG 1.0 ii
exporter POST /scan"
  expect_match "$OUT" "Unpacking $UPD_PKG \\(2\\.0\\) over \\(1\\.0\\)"
  expect_match "$(api_requests)" "^PUT /api/window/close/customer/acme/certname/$CERT/"
  expect_match "$ERR" 'level=INFO .*msg="service window is closed now for this respective node"$'
  expect_no_match "$ERR" 'level=ERROR'

  upd_host_snapshot after
  upd_host_unchanged before after
}

# An earlier run was cut off (SIGKILL to dpkg while tw-demo 1.0's postinst
# ran): dpkg is left interrupted, and apt would refuse to upgrade. The run
# finishes the configuration first, with the upgrade's environment, then
# upgrades to 2.0; the next run, on a clean dpkg, repairs nothing.
test_real_dpkg_left_interrupted() {
  su_real_apt_setup
  upd_repo_build 1.0 1 "$UPD_HANGING_POSTINST"
  upd_repo_build 2.0 2
  upd_repo_publish 2.0
  upd_interrupt_dpkg 1.0
  expect_eq "$(upd_pkg_state)" "1.0 iF"
  # shellcheck disable=SC2010 # the names are plain, made by the program or openssl
  ls /var/lib/dpkg/updates | grep -qE '^[0-9]+$' || fail "dpkg left no journal entry"
  expect_match "$(dpkg --audit)" "^ $UPD_PKG "
  upd_recorders dpkg apt-get
  upd_trail_reset

  tw system-update
  expect_status 0
  # The trail first: the checks below run dpkg through its recorder too.
  expect_eq "$(upd_calls | grep -E '^(dpkg --audit|dpkg --configure|apt-get)( |$)')" "dpkg --audit
dpkg --configure -a
apt-get update
apt-get --with-new-pkgs upgrade -y
apt-get autoremove -y"
  expect_eq "$(upd_pkg_state)" "2.0 ii"
  expect_eq "$(cat /usr/share/tw-demo/version)" "2.0"
  expect_eq "$(dpkg --audit)" ""
  expect_eq "$(ls /var/lib/dpkg/updates)" ""
  expect_eq "$(upd_call_env '^dpkg --configure -a')" \
    "DEBIAN_FRONTEND=noninteractive DPKG_FORCE=security-mac,downgrade,confdef,confold"
  expect_match "$ERR" "level=WARN .*msg=\"dpkg was interrupted by an earlier run, finishing the configuration of its packages\" packages=$UPD_PKG\$"
  expect_no_match "$ERR" 'not fully installed'
  expect_match "$OUT" "Setting up $UPD_PKG \\(1\\.0\\)"
  expect_match "$OUT" "Unpacking $UPD_PKG \\(2\\.0\\) over \\(1\\.0\\)"
  expect_match "$(api_requests)" "^PUT /api/window/close/customer/acme/certname/$CERT/"
  expect_no_match "$ERR" 'level=ERROR'

  upd_trail_reset
  tw system-update
  expect_status 0
  expect_eq "$(upd_calls | grep -E '^(dpkg --audit|dpkg --configure|apt-get)( |$)')" "apt-get update
apt-get --with-new-pkgs upgrade -y
apt-get autoremove -y"
  expect_no_match "$ERR" 'interrupted|not fully installed|level=ERROR'

  upd_host_snapshot after
  upd_host_unchanged before after
}

# The interrupted package's postinst keeps failing: dpkg --configure -a
# fails, and the run ends as a failed upgrade does (no apt-get upgrade, the
# window stays open, the agent is enabled again, outcome update_failed).
test_real_dpkg_left_interrupted_and_configure_fails() {
  su_real_apt_setup
  mkdir -p /var/lib/node_exporter
  upd_repo_build 1.0 1 "$UPD_HANGING_POSTINST"
  upd_repo_build 2.0 2
  upd_repo_publish 2.0
  upd_interrupt_dpkg 1.0
  touch "$UPD_POSTINST_FAILS"
  upd_recorders dpkg apt-get
  upd_trail_reset

  tw system-update
  expect_status 0
  expect_eq "$(upd_calls | grep -E '^(dpkg --audit|dpkg --configure|apt-get|exporter)( |$)')" "dpkg --audit
dpkg --configure -a"
  expect_match "$ERR" 'level=ERROR .*msg="failed to finish the configuration of the interrupted packages" command="dpkg --configure -a" error="exit status 1"$'
  expect_match "$ERR" 'level=ERROR .*msg="unable to update system" error="failed to finish the configuration of the interrupted packages: exit status 1"$'
  expect_no_match "$(api_requests)" '^PUT /api/window/close'
  [ ! -e "$UPD_DISABLE_LOCK" ] || fail "the agent was left disabled"
  su_expect_metrics update_failed 0 -
  expect_eq "$(upd_pkg_state)" "1.0 iF"

  upd_host_snapshot after
  upd_host_unchanged before after
}

# tw-needy was unpacked with "dpkg -i" while its dependency was missing:
# apt-get upgrade would stop at the unmet dependency. The run repairs it
# once with apt-get -f install -y, which brings the dependency from the
# repository, then upgrades as usual.
test_real_dpkg_unpacked_package_is_repaired() {
  su_real_apt_setup
  upd_small_deb tw-dep
  upd_small_deb tw-needy tw-dep
  upd_repo_build 1.0 1
  upd_repo_publish 1.0 tw-dep_1.0_all.deb
  ! dpkg -i "$S/debs/tw-needy_1.0_all.deb" >"$S/dpkg-needy.out" 2>&1 || fail "dpkg -i succeeded without tw-dep"
  expect_eq "$(upd_pkg_state tw-needy)" "1.0 iU"
  expect_eq "$(ls /var/lib/dpkg/updates)" ""
  upd_recorders dpkg apt-get
  upd_trail_reset

  tw system-update
  expect_status 0
  expect_eq "$(upd_calls | grep -E '^(dpkg --audit|dpkg --configure|apt-get)( |$)')" "apt-get -f install -y
apt-get update
apt-get --with-new-pkgs upgrade -y
apt-get autoremove -y"
  expect_eq "$(upd_pkg_state tw-needy)" "1.0 ii"
  expect_eq "$(upd_pkg_state tw-dep)" "1.0 ii"
  expect_eq "$(dpkg --audit)" ""
  expect_eq "$(upd_call_env '^apt-get -f install -y')" \
    "DEBIAN_FRONTEND=noninteractive DPKG_FORCE=security-mac,downgrade,confdef,confold"
  expect_match "$ERR" 'level=WARN .*msg="dpkg lists packages that are not fully installed, repairing them" packages=tw-needy$'
  expect_no_match "$ERR" 'interrupted by an earlier run|level=ERROR'
  expect_match "$(api_requests)" "^PUT /api/window/close/customer/acme/certname/$CERT/"

  upd_host_snapshot after
  upd_host_unchanged before after
}

# ---- the run's outcome for the node exporter ----------------------------------------

SU_METRICS=/var/lib/node_exporter/tarnwick_system_update.prom

# The metrics file with the run's time and duration as T and D.
su_metrics() {
  sed -E 's/^(tarnwick_system_update_last_run_timestamp_seconds) [0-9.]+$/\1 T/;
          s/^(tarnwick_system_update_last_run_duration_seconds) [0-9.]+$/\1 D/' "$SU_METRICS"
}

# The file a run with OUTCOME writes (SU_REENABLED and SU_LEFT_DISABLED the
# agent's two series, 0 unless set); REBOOT is 0 or 1; RESTART is
# SERVICES/PROCESSES still running replaced code, or - when the run did not
# get as far as the kernel check; FIXED and REMAINING only after a
# successful scan. The distribution's reboot signal is there with RESTART,
# as SU_RECOMMENDED says (0 unless set; - for none: a run that reboots).
su_metrics_want() {  # OUTCOME REBOOT RESTART [FIXED REMAINING]
  local o
  printf '%s\n' "# HELP tarnwick_system_update_agent_left_disabled 1 when the last run changed the agent's state and left it disabled." \
    "# TYPE tarnwick_system_update_agent_left_disabled gauge" \
    "tarnwick_system_update_agent_left_disabled ${SU_LEFT_DISABLED:-0}" \
    "# HELP tarnwick_system_update_agent_reenabled_after_dead_run 1 when the last run found the agent disabled by an earlier run that did not finish, and enabled it." \
    "# TYPE tarnwick_system_update_agent_reenabled_after_dead_run gauge" \
    "tarnwick_system_update_agent_reenabled_after_dead_run ${SU_REENABLED:-0}"
  if [ $# -gt 3 ]; then
    printf '%s\n' "# HELP tarnwick_system_update_cves_fixed CVEs fixed by the last update, from the post-update scan." \
      "# TYPE tarnwick_system_update_cves_fixed gauge" "tarnwick_system_update_cves_fixed $4" \
      "# HELP tarnwick_system_update_cves_remaining CVEs still open after the last update, from the post-update scan." \
      "# TYPE tarnwick_system_update_cves_remaining gauge" "tarnwick_system_update_cves_remaining $5"
  fi
  printf '%s\n' "# HELP tarnwick_system_update_last_run_duration_seconds How long the last run took." \
    "# TYPE tarnwick_system_update_last_run_duration_seconds gauge" \
    "tarnwick_system_update_last_run_duration_seconds D" \
    "# HELP tarnwick_system_update_last_run_outcome How the last run ended: 1 for its outcome, 0 for the others." \
    "# TYPE tarnwick_system_update_last_run_outcome gauge"
  for o in agent_disable_failed interrupted preflight_failed repositories_failed update_failed updated \
    window_close_failed window_inactive window_unreadable; do
    echo "tarnwick_system_update_last_run_outcome{outcome=\"$o\"} $([ "$o" = "$1" ] && echo 1 || echo 0)"
  done
  printf '%s\n' "# HELP tarnwick_system_update_last_run_timestamp_seconds Unix time at which the last run ended." \
    "# TYPE tarnwick_system_update_last_run_timestamp_seconds gauge" \
    "tarnwick_system_update_last_run_timestamp_seconds T"
  if [ "$3" != - ]; then
    printf '%s\n' "# HELP tarnwick_system_update_processes_need_restart Processes still running libraries or programs that the last update replaced." \
      "# TYPE tarnwick_system_update_processes_need_restart gauge" \
      "tarnwick_system_update_processes_need_restart ${3#*/}"
  fi
  local recommended=${SU_RECOMMENDED:-0}
  if [ "$3" != - ] && [ "$recommended" != - ]; then
    printf '%s\n' "# HELP tarnwick_system_update_reboot_recommended 1 when, after the last update, the distribution's own signal said a reboot is due (dnf needs-restarting -r, zypper needs-rebooting, /run/reboot-required); the program reboots only for a newer kernel." \
      "# TYPE tarnwick_system_update_reboot_recommended gauge" \
      "tarnwick_system_update_reboot_recommended $recommended"
  fi
  printf '%s\n' "# HELP tarnwick_system_update_reboot_required 1 when the newest installed kernel is not the running one and the last run did not reboot into it." \
    "# TYPE tarnwick_system_update_reboot_required gauge" \
    "tarnwick_system_update_reboot_required $2"
  if [ "$3" != - ]; then
    printf '%s\n' "# HELP tarnwick_system_update_services_need_restart Services (or commands outside a service) still running libraries or programs that the last update replaced." \
      "# TYPE tarnwick_system_update_services_need_restart gauge" \
      "tarnwick_system_update_services_need_restart ${3%/*}"
  fi
}

su_expect_metrics() {  # OUTCOME REBOOT RESTART [FIXED REMAINING]
  [ -f "$SU_METRICS" ] || fail "no metrics file"
  expect_eq "$(su_metrics)" "$(su_metrics_want "$@")" "metrics file"
  expect_eq "$(stat -c %a "$SU_METRICS")" 644 "metrics file mode"
  expect_eq "$(ls -A /var/lib/node_exporter)" "tarnwick_system_update.prom" "files beside it"
  # The run's timestamp is now, its duration short.
  local ts now
  ts=$(sed -n 's/^tarnwick_system_update_last_run_timestamp_seconds //p' "$SU_METRICS")
  now=$(date +%s)
  [ "${ts%.*}" -le "$now" ] && [ "${ts%.*}" -ge $((now - 600)) ] || fail "timestamp $ts is not now ($now)"
}

test_outcome_updated_rebooting_and_no_reboot() {
  su_setup debian
  mkdir -p /var/lib/node_exporter
  upd_kernels newer
  # Written before the reboot is requested; the reboot takes the process.
  tw system-update
  expect_status 143
  SU_RECOMMENDED=- su_expect_metrics updated 0 0/0 15 10
  # --no-reboot: the newer kernel is waiting; the distribution says nothing.
  tw system-update --no-reboot
  expect_status 0
  su_expect_metrics updated 1 0/0 15 10
  # It asks for a reboot: said and counted, but not acted on.
  echo '*** System restart required ***' > /run/reboot-required
  printf 'libc6\nlinux-image-%s\n' "$UPD_NEWER_KERNEL" > /run/reboot-required.pkgs
  rm "/boot/vmlinuz-$UPD_NEWER_KERNEL"
  upd_trail_reset
  tw system-update
  expect_status 0
  SU_RECOMMENDED=1 su_expect_metrics updated 0 0/0 15 10
  expect_match "$ERR" "level=WARN .*msg=\"the distribution recommends a reboot\" source=/run/reboot-required packages=\"libc6, linux-image-$UPD_NEWER_KERNEL\""
  expect_no_match "$(upd_calls)" '^reboot'
  rm -f /run/reboot-required /run/reboot-required.pkgs
  expect_no_match "$ERR" 'level=(WARN|ERROR) .*metrics'
}

test_outcome_closed_window_and_failures() {
  su_setup debian
  mkdir -p /var/lib/node_exporter
  upd_kernels newer
  upd_replies --closed
  tw system-update
  expect_status 0
  su_expect_metrics window_inactive 0 -

  # The pre-flight agent run fails.
  upd_replies
  upd_action "$NOOP_RUN production" 'exit 1'
  tw system-update
  expect_status 0
  su_expect_metrics preflight_failed 0 -

  # The upgrade fails; the scan never runs.
  upd_action "$NOOP_RUN production" 'exit 0'
  upd_action "apt-get --with-new-pkgs upgrade -y" 'exit 100'
  tw system-update
  expect_status 0
  su_expect_metrics update_failed 0 -
}

test_outcome_interrupted_and_no_directory() {
  su_setup debian
  upd_kernels newer
  # No node exporter here: nothing written, nothing said above DEBUG.
  tw system-update --no-reboot
  expect_status 0
  [ ! -e /var/lib/node_exporter ] || fail "the metrics directory was created"
  expect_no_match "$ERR" 'metrics'
  DEBUG=1 tw system-update --no-reboot
  expect_match "$ERR" '"msg":"no metrics directory, run outcome not written"'

  # Ended by a signal during the upgrade: the outcome says so.
  mkdir -p /var/lib/node_exporter
  upd_action "apt-get --with-new-pkgs upgrade -y" 'sleep 60'
  # The runs above are in the trail already: only this run's upgrade counts.
  upd_trail_reset
  upd_start system-update
  upd_wait_trail '^apt-get --with-new-pkgs upgrade -y'
  kill -TERM "$UPD_PID"
  upd_wait
  expect_status 143
  su_expect_metrics interrupted 0 -
  kill -KILL -- "-$UPD_PID" 2>/dev/null || true
}

# The files as the node exporter and promtool read them.
test_outcome_file_is_scraped_cleanly() {
  su_setup debian
  mkdir -p /var/lib/node_exporter
  upd_kernels newer
  tw system-update --no-reboot
  expect_status 0
  promtool check metrics < "$SU_METRICS" || fail "promtool check metrics: status $?"
  local scrape
  scrape=$(node_exporter_scrape)
  expect_match "$scrape" '^node_textfile_scrape_error 0$'
  expect_match "$scrape" '^tarnwick_system_update_last_run_outcome\{outcome="updated"\} 1$'
  expect_match "$scrape" '^tarnwick_system_update_reboot_required 1$'
  expect_match "$scrape" '^tarnwick_system_update_services_need_restart 0$'
}

# ---- processes still running replaced code ----------------------------------------------

SU_RESTART_WARN='msg="services still run replaced libraries, restart them or reboot"'

# The unit a process of this test counts under: the service of its cgroup
# (systemd's own hierarchy first) if it is in one, else outside a service.
su_unit_of() {  # PID
  local path
  path=$(sed -n 's/^[0-9]*:name=systemd://p' "/proc/$1/cgroup")
  [ -n "$path" ] || path=$(sed -n 's/^0:://p' "/proc/$1/cgroup")
  path=$(tr '/' '\n' <<<"$path" | grep -m1 -E '.\.service$' || true)
  if [ -n "$path" ]; then echo "$path"; else echo "outside a service ($(cat "/proc/$1/comm"))"; fi
}

# A library loaded into a running process and a running program are replaced
# by the upgrade, as a package update does; a library under /tmp goes too but
# is no system code. Only the two count; nothing is restarted and the run's
# outcome is as usual. A run with nothing replaced reports none.
test_replaced_code_still_running() {
  su_setup debian
  mkdir -p /var/lib/node_exporter
  upd_kernels
  local libdir=/usr/lib/x86_64-linux-gnu
  cp "$(readlink -f $libdir/libz.so.1)" "$libdir/libtw-stale.so.1"
  cp "$(readlink -f $libdir/libz.so.1)" /tmp/libtw-scratch.so.1
  mkdir -p /usr/local/sbin
  cp /usr/bin/sleep /usr/local/sbin/tw-daemon
  LD_PRELOAD=$libdir/libtw-stale.so.1 sleep 600 &
  local lib_pid=$!
  /usr/local/sbin/tw-daemon 600 &
  local prog_pid=$!
  LD_PRELOAD=/tmp/libtw-scratch.so.1 sleep 600 &
  local tmp_pid=$!
  # The processes have their libraries mapped before the upgrade.
  for _ in $(seq 1 100); do
    grep -q libtw-stale "/proc/$lib_pid/maps" && grep -q libtw-scratch "/proc/$tmp_pid/maps" &&
      [ "$(readlink "/proc/$prog_pid/exe")" = /usr/local/sbin/tw-daemon ] && break
    sleep 0.05
  done
  upd_action "apt-get --with-new-pkgs upgrade -y" "
    cp $libdir/libtw-stale.so.1 $libdir/libtw-stale.so.1.dpkg-new
    mv $libdir/libtw-stale.so.1.dpkg-new $libdir/libtw-stale.so.1
    rm /usr/local/sbin/tw-daemon /tmp/libtw-scratch.so.1
    echo upgraded"

  DEBUG=1 tw system-update
  expect_status 0
  local want
  want=$(printf '%s\n' "$(su_unit_of $lib_pid)" "$(su_unit_of $prog_pid)" | sort -u | paste -sd, | sed 's/,/, /g')
  expect_match "$want" 'tw-daemon|\.service'
  expect_eq "$(su_count "$ERR" 'services still run replaced libraries')" 1
  expect_match "$ERR" "\"level\":\"WARN\",.*\"msg\":\"services still run replaced libraries, restart them or reboot\",\"units\":\"$(su_re "$want")\"}"
  expect_match "$ERR" "\"msg\":\"process still runs replaced files\",\"pid\":$lib_pid,.*\"files\":\"$libdir/libtw-stale.so.1\""
  expect_match "$ERR" "\"msg\":\"process still runs replaced files\",\"pid\":$prog_pid,.*\"files\":\"/usr/local/sbin/tw-daemon\""
  expect_eq "$(su_count "$ERR" '"msg":"process still runs replaced files"')" 2
  expect_no_match "$ERR" "libtw-scratch"
  expect_no_match "$ERR" '"level":"ERROR"'
  local services
  services=$(printf '%s\n' "$(su_unit_of $lib_pid)" "$(su_unit_of $prog_pid)" | sort -u | wc -l)
  su_expect_metrics updated 0 "$services/2" 15 10
  # Reported only: the processes still run, the window is closed as usual.
  kill -0 $lib_pid $prog_pid $tmp_pid || fail "a process was stopped"
  expect_match "$(api_requests)" "^PUT /api/window/close/customer/acme/certname/$CERT/"
  expect_eq "$(su_close_body)" "{\"comments\": \"$SCAN_COMMENT\"}"

  # Once they are restarted, nothing is left to report.
  kill $lib_pid $prog_pid $tmp_pid
  wait $lib_pid $prog_pid $tmp_pid 2>/dev/null || true
  upd_action "apt-get --with-new-pkgs upgrade -y" 'echo upgraded'
  tw system-update
  expect_status 0
  expect_no_match "$ERR" "$SU_RESTART_WARN"
  expect_no_match "$ERR" 'level=WARN'
  su_expect_metrics updated 0 0/0 15 10
}

# ---- one update at a time, and an agent left disabled -------------------------------

SU_RUN_LOCK=/run/tarnwick-cli-system-update.lock
SU_HEAL_WARN='level=WARN .*msg="the agent was left disabled by an earlier system-update that did not finish, enabling it"$'
# The disable lock as the real agent writes it for the program's own reason.
SU_OUR_LOCK='{"disabled_message":"puppet has been disabled by the system-update"}'

# A whole updated run that first enabled the agent a dead run left disabled
# and ended with it enabled. $1 starts the failure's text.
su_expect_healed_run() {
  expect_status 0
  expect_match "$ERR" "$SU_HEAL_WARN"
  expect_eq "$(su_calls)" "puppet agent --enable
$(su_debian_trail)"
  [ ! -e "$UPD_DISABLE_LOCK" ] || fail "${1:-}the agent is still disabled"
  SU_REENABLED=1 su_expect_metrics updated 0 0/0 15 10
}

# The trail of a whole Debian run in a manual window, no newer kernel (the
# agent enabled twice, before and after the kernel check).
su_debian_trail() {
  echo "API GET /api/window/now
apt update
dpkg-query -W ca-certificates openssl
API GET /api/customer/settings/acme
collector [$CERT] stdout: lock file not found
API GET /api/servers/environment/certname/$CERT
$NOOP_RUN production
$DISABLE
apt-get update
apt-get --with-new-pkgs upgrade -y
apt-get autoremove -y
exporter POST /scan
API PUT $(su_close_path manual)
puppet agent --enable
uname -r
puppet agent --enable"
}

# The reason in the agent's disable lock.
su_disable_reason() {
  /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["disabled_message"])' "$UPD_DISABLE_LOCK"
}

# Another system-update's run lock, held by a process of this test (as
# flock(1) holds it); SU_HOLDER is that process, whose pid is written in the
# file as the program does. su_release_run_lock ends it.
su_hold_run_lock() {
  rm -f "$S/held"
  flock -x "$SU_RUN_LOCK" sh -c 'echo $$ > '"$SU_RUN_LOCK"'; echo held > '"$S/held"'; exec sleep 120' &
  SU_FLOCK=$!
  for _ in $(seq 1 100); do
    [ -e "$S/held" ] && break
    sleep 0.1
  done
  [ -e "$S/held" ] || fail "the run lock was not taken"
  SU_HOLDER=$(cat "$SU_RUN_LOCK")
}

su_release_run_lock() {
  kill "$SU_HOLDER" 2>/dev/null || true
  wait "$SU_FLOCK" 2>/dev/null || true
}

# Two runs started together: one updates, the other finds the run lock
# held, says by whom, ends with status 1 and changes nothing (no request, no
# command, no metrics file). The winner's upgrade waits until the loser has
# ended, so the two overlap whichever starts first.
test_two_runs_at_once() {
  su_setup debian
  upd_kernels
  mkdir -p /var/lib/node_exporter
  upd_action "apt-get --with-new-pkgs upgrade -y" \
    'for i in $(seq 1 600); do [ -e /run/tw-go ] && break; sleep 0.1; done; echo upgraded'
  local d1 d2 a b first status other
  d1=$(su_dates)
  setsid "$TW_BIN" system-update >"$S/a.out" 2>"$S/a.err" </dev/null &
  a=$!
  setsid "$TW_BIN" system-update >"$S/b.out" 2>"$S/b.err" </dev/null &
  b=$!
  set +e
  wait -n -p first "$a" "$b"
  status=$?
  set -e
  if [ "$first" = "$a" ]; then first=a other=$b; else first=b other=$a; fi
  sed 's/^/  first| /' "$S/$first.err"
  expect_eq "$status" 1 "status of the run that found the lock held"
  expect_match "$(cat "$S/$first.err")" "level=ERROR .*msg=\"another system-update is running \\(pid $other\\)\"\$"
  expect_no_match "$(cat "$S/$first.err")" 'starting system-update'
  # The running one has written nothing yet; the other wrote nothing at all.
  expect_eq "$(ls -A /var/lib/node_exporter)" "" "metrics files while the update runs"
  upd_wait_trail '^apt-get --with-new-pkgs upgrade -y'
  [ -e "$UPD_DISABLE_LOCK" ] || fail "the running update's disable is gone"
  touch /run/tw-go
  set +e
  wait "$other"
  status=$?
  set -e
  d2=$(su_dates)
  expect_eq "$status" 0 "status of the run that updated"
  expect_eq "$(su_calls "$d1" "$d2")" "$(su_debian_trail)"
  [ ! -e "$UPD_DISABLE_LOCK" ] || fail "the agent is still disabled"
  su_expect_metrics updated 0 0/0 15 10
}

# A run killed with SIGKILL during the upgrade leaves no run lock behind
# (the kernel lets go of it), but leaves the agent disabled with the
# program's reason: the next run goes ahead, enables the agent first and
# then updates as usual.
test_killed_run_next_run_proceeds_and_heals() {
  su_setup debian
  upd_kernels
  mkdir -p /var/lib/node_exporter
  upd_action "apt-get --with-new-pkgs upgrade -y" 'sleep 120'
  upd_start system-update
  upd_wait_trail '^apt-get --with-new-pkgs upgrade -y'
  local pid=$UPD_PID
  expect_eq "$(cat "$SU_RUN_LOCK")" "$pid" "pid in the run lock"
  kill -KILL "$pid"
  upd_wait
  expect_status 137
  kill -KILL -- "-$pid" 2>/dev/null || true
  expect_eq "$(su_disable_reason)" "$DISABLE_REASON" "reason left by the killed run"

  upd_trail_reset
  upd_action "apt-get --with-new-pkgs upgrade -y" 'echo upgraded'
  su_update
  su_expect_healed_run
}

# The disable lock at the start, case by case: the program's own reason is
# healed before the window is read (in a window or not); an operator's is
# left alone; so is the program's while another system-update holds the run
# lock.
test_agent_left_disabled_cases() {
  su_setup debian
  upd_kernels
  mkdir -p /var/lib/node_exporter
  local case requests
  for case in open-window outside-window operator other-update-running; do
    echo "--- $case"
    upd_trail_reset
    rm -f /var/lib/node_exporter/*
    echo "$SU_OUR_LOCK" > "$UPD_DISABLE_LOCK"
    upd_replies
    case $case in
      outside-window) upd_replies --closed ;;
      operator) echo '{"disabled_message":"kernel debugging, ask Jo"}' > "$UPD_DISABLE_LOCK" ;;
      other-update-running) su_hold_run_lock ;;
    esac
    requests=$(api_req count)
    su_update
    case $case in
      open-window)
        su_expect_healed_run "$case: "
        ;;
      outside-window)
        expect_status 0
        expect_match "$ERR" "$SU_HEAL_WARN"
        expect_eq "$(su_calls)" "puppet agent --enable
API GET /api/window/now"
        [ ! -e "$UPD_DISABLE_LOCK" ] || fail "$case: the agent is still disabled"
        SU_REENABLED=1 su_expect_metrics window_inactive 0 -
        ;;
      operator)
        expect_status 0
        expect_no_match "$ERR" 'left disabled'
        expect_match "$ERR" 'level=WARN .*msg="openvox agent was disabled before system-update, will skip openvox operations"$'
        expect_no_match "$(upd_calls)" '^(puppet|collector)'
        expect_eq "$(cat "$UPD_DISABLE_LOCK")" '{"disabled_message":"kernel debugging, ask Jo"}'
        su_expect_metrics updated 0 0/0 15 10
        ;;
      other-update-running)
        expect_status 1
        expect_match "$ERR" "level=ERROR .*msg=\"another system-update is running \\(pid $SU_HOLDER\\)\"\$"
        expect_eq "$(upd_calls)" ""
        expect_eq "$(api_req count)" "$requests" "API requests"
        expect_eq "$(cat "$UPD_DISABLE_LOCK")" "$SU_OUR_LOCK"
        expect_eq "$(ls -A /var/lib/node_exporter)" "" "metrics files"
        su_release_run_lock
        ;;
    esac
  done
}

# SIGTERM to the program alone (a service manager stopping the unit) while
# an agent command that changes the agent's state is still running: that
# command ends first, then the agent is enabled once, and the run ends with
# the agent enabled. The stand-in takes 2 s for the command, as the real
# agent takes over a second.
test_signal_during_agent_state_change() {
  su_setup debian
  upd_kernels
  mkdir -p /var/lib/node_exporter
  local at slow
  for at in disable enable heal; do
    echo "--- $at"
    upd_trail_reset
    rm -f /var/lib/node_exporter/* "$UPD_DISABLE_LOCK" "$UPD_STATE"/action.*
    case $at in
      disable) slow=$DISABLE ;;
      enable | heal) slow="puppet agent --enable" ;;
    esac
    [ $at != heal ] || echo "$SU_OUR_LOCK" > "$UPD_DISABLE_LOCK"
    # The first such command is slow and announces itself; later ones act
    # at once.
    upd_action "$slow" 'if [ ! -e /run/tw-slow-done ]; then say "slow start"; sleep 2; touch /run/tw-slow-done; fi; default_action "$@"; say "done: $*"'
    rm -f /run/tw-slow-done
    upd_start system-update
    upd_wait_trail '^slow start'
    kill -TERM "$UPD_PID"
    upd_wait
    expect_status 143
    [ ! -e "$UPD_DISABLE_LOCK" ] || fail "$at: the agent was left disabled"
    case $at in
      disable) expect_eq "$(upd_calls | sed -n "/^$DISABLE/,\$p")" "$DISABLE
slow start
done: agent --disable puppet has been disabled by the system-update
puppet agent --enable" ;;
      enable | heal) expect_eq "$(upd_calls | sed -n '/^puppet agent --enable/,$p')" "puppet agent --enable
slow start
done: agent --enable" ;;
    esac
    expect_match "$ERR" 'level=WARN .*msg="interrupted, cleaning up before exiting" signal=SIGTERM$'
    expect_no_match "$ERR" 'level=ERROR'
    case $at in
      disable) su_expect_metrics interrupted 0 - ;;
      enable) su_expect_metrics interrupted 0 - 15 10 ;;  # after the scan
      heal) SU_REENABLED=1 su_expect_metrics interrupted 0 - ;;
    esac
    kill -KILL -- "-$UPD_PID" 2>/dev/null || true
  done
}

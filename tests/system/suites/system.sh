# Host side of system-update, driven one operation at a time through
# system_probe: OS facts and checks, package updates, the kernel pick, the
# free-space guard and the security exporter client.

PROBE="$TW_BUILD/tests/system_probe"
STANDINS="$TW_SYSTEST/standins/system"
EXPORTER_ADDR=127.254.254.254
EXPORTER_PORT=63396
EXPORTER_URL="http://$EXPORTER_ADDR:$EXPORTER_PORT"

# The facts a host's environment may hold would decide the distribution.
unset ID NAME VERSION_ID DEBIAN_FRONTEND

# probe OP ARGS...: like tw, for the probe.
probe() {
  probe_under -- "$@"
}

# probe_under PROGRAM... -- OP ARGS...: the probe started through PROGRAM
# and its options (env, faketime).
probe_under() {
  local wrap=()
  while [ "$1" != -- ]; do
    wrap+=("$1")
    shift
  done
  shift
  run_program "system_probe $*" "${wrap[@]}" "$PROBE" "$@"
}

# fake_tools NAME...: puts logging stand-ins for these commands first in PATH.
# $S/fake/"NAME ARGS.rc" sets a command line's exit code (or "shutdown").
fake_tools() {
  mkdir -p "$S/bin" "$S/fake"
  local n
  for n in "$@"; do ln -sf "$STANDINS/fake_command.sh" "$S/bin/$n"; done
  export PATH="$S/bin:$PATH" FAKE_LOG="$S/fake.log" FAKE_DIR="$S/fake"
  : > "$FAKE_LOG"
}

fake_rc() {  # "COMMAND LINE" CODE
  echo "$2" > "$S/fake/$1.rc"
}

fake_calls() {
  cut -d'|' -f1 "$FAKE_LOG" | sed 's/ *$//'
}

debian_release() {
  write_os_release <<'OS'
PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"
NAME="Debian GNU/Linux"
VERSION_ID="12"
ID=debian
OS
}

start_exporter() {  # MODE
  python3 "$STANDINS/exporter.py" "$EXPORTER_ADDR" "$EXPORTER_PORT" "$1" "$S/exporter.log" &
  wait_port "$EXPORTER_ADDR" "$EXPORTER_PORT"
}

# ---- OS facts -------------------------------------------------------------

test_os_release_variables_set_ones_win() {
  write_os_release <<'OS'
# comment
NAME="Debian GNU/Linux"
ID=debian
VERSION_ID="12"
HOME_URL="https://www.debian.org/"
OS
  export ID=ubuntu
  export VERSION_ID=""
  unset NAME
  probe load-os-release ID NAME VERSION_ID HOME_URL
  expect_status 0
  expect_match "$OUT" '^ID=ubuntu$'
  expect_match "$OUT" '^NAME=Debian GNU/Linux$'
  expect_match "$OUT" '^VERSION_ID=$'
  expect_match "$OUT" '^HOME_URL=https://www.debian.org/$'
}

test_os_release_missing() {
  rm -f /etc/os-release
  probe load-os-release ID
  expect_status 1
  expect_match "$OUT" '^error: could not load /etc/os-release: .*no such file or directory'
}

test_os_release_garbage_is_a_clear_error() {
  printf 'NAME="Debian\nID=debian\n' | write_os_release
  unset NAME ID
  probe load-os-release NAME ID
  expect_status 1
  expect_match "$OUT" '^error: could not load /etc/os-release: unterminated quoted value'
  # Nothing of a file that does not parse is set.
  expect_match "$OUT" '^ID unset$'

  printf 'ID=deb\x00ian\nNA\xffME=x\n' | write_os_release
  probe load-os-release ID
  expect_status 1
  expect_match "$OUT" '^error: could not load /etc/os-release: unexpected character'

  head -c 200000 /dev/urandom | write_os_release
  probe load-os-release ID
  [ "$STATUS" = 0 ] || [ "$STATUS" = 1 ] || fail "status $STATUS on random bytes"
}

test_root_check_uses_the_name_not_the_uid() {
  { echo 'toor:x:0:0:toor:/root:/bin/bash'; cat /etc/passwd; } > "$S/passwd"
  cp "$S/passwd" /etc/passwd
  probe require-root
  expect_status 1
  expect_match "$OUT" '^error: this command needs to be run as the root user, current user is "toor"$'
  expect_match "$OUT" '^is: ErrNotRoot$'
}

test_root_check_unknown_user() {
  # Only the files: other sources may make up a root account.
  printf 'passwd: files\ngroup: files\n' > /etc/nsswitch.conf
  grep -v '^[^:]*:[^:]*:0:' /etc/passwd > "$S/passwd"
  cp "$S/passwd" /etc/passwd
  probe require-root
  expect_status 1
  expect_eq "$OUT" "error: could not determine the current user: unknown user id 0"
}

test_os_checks_install_missing_ca_certificates() {
  debian_release
  fake_tools apt dpkg-query
  fake_rc "dpkg-query -W ca-certificates openssl" 1
  probe os-checks
  expect_status 0
  expect_eq "$(fake_calls)" "apt update
dpkg-query -W ca-certificates openssl
apt install -y ca-certificates"
  # The certificate step runs before any DEBIAN_FRONTEND is set.
  expect_no_match "$(cat "$FAKE_LOG")" 'DEBIAN_FRONTEND=noninteractive'
  # Quiet commands show nothing.
  expect_no_match "$OUT" 'output of'
}

test_os_checks_unsupported_and_refresh_failure() {
  write_os_release <<'OS'
NAME="AlmaLinux"
ID="almalinux"
OS
  probe os-checks
  expect_status 1
  expect_eq "$OUT" "error: OS not supported: failed determining the os distribution: unknown distribution"

  write_os_release <<'OS'
NAME="SLES"
ID="sles"
OS
  # zypper is missing altogether: the refresh cannot run.
  probe_under env PATH="$S/empty" -- os-checks
  expect_status 1
  expect_match "$OUT" '^error: unable to update repository: .*zypper'
}

# ---- package updates -------------------------------------------------------

test_update_debian_noninteractive_in_order() {
  debian_release
  fake_tools apt-get
  probe update-system
  expect_status 0
  expect_eq "$(cat "$FAKE_LOG")" "apt-get update | DEBIAN_FRONTEND=noninteractive
apt-get --with-new-pkgs upgrade -y | DEBIAN_FRONTEND=noninteractive
apt-get autoremove -y | DEBIAN_FRONTEND=noninteractive"
  # Run shows the output, Quiet does not.
  expect_match "$OUT" '^output of apt-get --with-new-pkgs upgrade -y$'
  expect_match "$OUT" '^output of apt-get autoremove -y$'
  expect_no_match "$OUT" 'output of apt-get update'
  expect_match "$ERR" 'level=INFO .*msg="running apt update/upgrade/autoremove"'
}

test_update_debian_upgrade_fails() {
  debian_release
  fake_tools apt-get
  fake_rc "apt-get update" 100
  fake_rc "apt-get --with-new-pkgs upgrade -y" 100
  probe update-system
  expect_status 1
  # The runner reports a non-zero exit as a run error.
  expect_eq "$OUT" "output of apt-get --with-new-pkgs upgrade -y
error: exit status 100"
  expect_match "$ERR" 'level=ERROR .*msg="failed to update all repositories" error="exit status 100"'
  expect_match "$ERR" 'level=ERROR .*msg="failed to upgrade all packages" error="exit status 100"'
  expect_eq "$(fake_calls)" "apt-get update
apt-get --with-new-pkgs upgrade -y"
}

test_update_redhat_and_suse() {
  write_os_release <<'OS'
NAME="Rocky Linux"
ID="rocky"
OS
  fake_tools yum dnf zypper
  fake_rc "yum update -y" 1
  probe update-system
  expect_status 1
  expect_match "$OUT" '^error: exit status 1$'
  expect_match "$ERR" 'level=ERROR .*msg="failed to update all packages" error="exit status 1"'
  expect_eq "$(fake_calls)" "yum makecache --refresh
dnf -q repoquery --disablerepo=* --duplicates --queryformat %{name}-%{evr}.%{arch}
yum update -y"

  : > "$FAKE_LOG"
  export ID=sles
  probe update-system
  expect_status 0
  expect_eq "$(fake_calls)" "zypper --non-interactive --xmlout repos
zypper --non-interactive refresh
zypper --non-interactive update -y --auto-agree-with-licenses"
  expect_match "$(cat "$FAKE_LOG")" 'DEBIAN_FRONTEND=unset'
}

test_update_unknown_distribution_succeeds() {
  write_os_release <<'OS'
NAME="OpenWrt"
ID="turrisos"
OS
  fake_tools opkg
  probe update-system
  expect_status 0
  expect_match "$ERR" 'level=ERROR .*msg="unknown distribution" distribution=turrisos'
  expect_eq "$(fake_calls)" ""
}

# ---- kernel check ------------------------------------------------------------

test_kernel_pick_from_boot() {
  touch /boot/vmlinuz-6.1.0-9-amd64 /boot/vmlinuz-6.1.0-13-amd64 /boot/initrd.img-6.1.0-13-amd64 \
    /boot/config-6.1.0-13-amd64 /boot/System.map-6.1.0-13-amd64 /boot/vmlinuz-0-rescue-abcdef \
    /boot/vmlinuz /boot/vmlinuz.old "/boot/vmlinuz-$(printf '\xff\xfe')" /boot/vmlinuz-
  mkdir /boot/grub /boot/vmlinuz-dir.d
  probe installed-kernel
  expect_status 0
  expect_match "$OUT" '^kernel=6.1.0-13-amd64$'
}

test_kernel_running_is_newest() {
  local running
  running=$(uname -r)
  touch "/boot/vmlinuz-$running" /boot/vmlinuz-1.0.0-old
  fake_tools reboot
  probe kernel-check
  expect_status 0
  expect_match "$ERR" "msg=\"running kernel is already the newest installed kernel, no reboot needed\" kernel=$running"
  expect_eq "$(fake_calls)" ""
}

test_kernel_only_rescue_image() {
  touch /boot/vmlinuz-0-rescue-0123456789abcdef
  fake_tools reboot
  probe kernel-check
  expect_status 0
  expect_match "$ERR" 'level=WARN .*msg="looks like no kernel is installed on the node"'
}

test_kernel_newer_but_reboot_disabled() {
  touch /boot/vmlinuz-999.0.0-1-amd64
  fake_tools reboot
  probe kernel-check --no-reboot
  expect_status 0
  expect_match "$ERR" "msg=\"a newer kernel is installed but reboot is disabled, not rebooting\" installed_kernel=999.0.0-1-amd64 running_kernel=$(uname -r)"
  expect_eq "$(fake_calls)" ""
}

test_kernel_newer_reboots_and_waits_for_shutdown() {
  touch /boot/vmlinuz-999.0.0-1-amd64
  fake_tools reboot
  fake_rc "reboot --force" shutdown
  probe kernel-check
  # Ended by the "shutdown" while waiting.
  expect_status 143
  expect_match "$ERR" 'msg="a newer kernel is installed, rebooting now" installed_kernel=999.0.0-1-amd64'
  expect_match "$ERR" 'msg="reboot requested, waiting for the system to shut down"'
  expect_eq "$(fake_calls)" "reboot --force"
}

# A reboot request that the machine ignores: the wait ends with an error. The
# clock runs a thousand times faster so that the five minutes pass quickly.
test_kernel_reboot_without_effect() {
  command -v faketime >/dev/null || fail "faketime (Debian package faketime) is not installed"
  touch /boot/vmlinuz-999.0.0-1-amd64
  fake_tools reboot
  probe_under faketime -f "+0 x1000" -- kernel-check
  expect_status 1
  expect_eq "$OUT" "output of reboot --force
error: system did not reboot within the grace period"
  expect_match "$ERR" 'msg="reboot requested, waiting for the system to shut down"'
  expect_match "$ERR" 'level=ERROR .*msg="still running after the reboot request, reboot did not take effect"'
  expect_eq "$(fake_calls)" "reboot --force"
}

test_kernel_reboot_command_fails() {
  touch /boot/vmlinuz-999.0.0-1-amd64
  fake_tools reboot
  fake_rc "reboot --force" 1
  probe kernel-check
  expect_status 1
  expect_match "$OUT" '^error: running "reboot --force": exit status 1$'
  expect_match "$ERR" 'level=ERROR .*msg="failed to trigger reboot" error="exit status 1"'
}

test_kernel_uname_fails() {
  touch /boot/vmlinuz-999.0.0-1-amd64
  probe_under env PATH="$S/empty" -- kernel-check
  expect_status 1
  expect_match "$ERR" 'level=ERROR .*msg="Failed to fetch Running Kernel"'
}

# ---- free-space guard ----------------------------------------------------------

test_disk_guard_boot_enough() {
  mount_small_fs /boot 16384
  fill_to /boot 12000000
  touch /boot/vmlinuz-999.0.0-1-amd64
  fake_tools reboot
  fake_rc "reboot --force" shutdown
  probe partitions
  expect_match "$OUT" $'^/boot\text4\t/dev/loop[0-9]+$'
  probe kernel-check
  expect_status 143
  expect_eq "$(fake_calls)" "reboot --force"
  umount /boot
}

test_disk_guard_boot_too_little() {
  mount_small_fs /boot 16384
  fill_to /boot 5000000
  touch /boot/vmlinuz-999.0.0-1-amd64
  local free
  free=$(avail_bytes /boot)
  fake_tools reboot
  probe kernel-check
  expect_status 1
  expect_eq "$OUT" "error: disk space is low: /boot has $free bytes of space left, exiting"
  expect_match "$ERR" "level=ERROR .*msg=\"disk space is low\" error=\"/boot has $free bytes of space left, exiting\""
  expect_match "$ERR" 'level=ERROR .*msg="unable to check disk size"'
  expect_eq "$(fake_calls)" ""
  umount /boot
}

test_disk_guard_unreadable_partition() {
  mount_small_fs /boot 16384
  touch /boot/vmlinuz-999.0.0-1-amd64
  # A listed file system whose mount point no longer resolves: usage
  # cannot be read, so no reboot.
  mkdir -p "$S/hide/gone"
  mount --bind /boot "$S/hide/gone"
  mount -t tmpfs hide "$S/hide"
  fake_tools reboot
  probe disk-check
  expect_status 1
  expect_match "$OUT" "^error: failed to fetch file system usage: statvfs $S/hide/gone: no such file or directory\$"
  umount "$S/hide"
  umount "$S/hide/gone"
  umount /boot
}

test_partitions_match_the_mount_table() {
  mount_small_fs /boot 8192
  mkdir -p "/tmp/with space"
  mount --bind /boot "/tmp/with space"
  probe partitions
  expect_status 0
  local types want
  types=$(grep -v '^nodev' /proc/filesystems | tr -d '\t' | paste -sd'|')
  # findmnt escapes blanks as \x20 in raw output.
  want=$(findmnt -rn -o TARGET,FSTYPE | awk -v t="^($types)\$" '$2 ~ t {print $1"\t"$2}' | sed 's/\\x20/ /g')
  expect_eq "$(grep -v '^ok$' <<<"$OUT" | cut -f1,2)" "$want"
  expect_match "$OUT" $'^/tmp/with space\text4\t/dev/loop'
  umount "/tmp/with space"
  umount /boot
}

# ---- security exporter client --------------------------------------------------

test_exporter_scan_success() {
  start_exporter ok
  probe scan "$EXPORTER_URL"
  expect_status 0
  expect_match "$OUT" '"success":true'
  expect_match "$OUT" '"cves_fixed":15'
  expect_match "$OUT" '"previous_total_cves":25'
  expect_no_match "$OUT" '"error"'
  local req
  req=$(cat "$S/exporter.log")
  expect_match "$req" '"method": "POST", "path": "/scan", "content_type": "application/json", "content_length": "0", "body": ""'
}

test_exporter_scan_failure_reply() {
  start_exporter failure
  probe scan "$EXPORTER_URL"
  expect_status 0
  expect_match "$OUT" '"success":false'
  expect_match "$OUT" '"error":"vulnerability database is out of date"'
}

test_exporter_scan_status_500_json() {
  start_exporter status500
  probe scan "$EXPORTER_URL"
  expect_status 0
  expect_match "$OUT" '"error":"scanner crashed: exit status 2"'
  probe package-updates "$EXPORTER_URL"
  expect_status 1
  expect_eq "$OUT" "error: exit status 100"
}

test_exporter_html_page() {
  start_exporter html
  probe scan "$EXPORTER_URL"
  expect_status 1
  expect_match "$ERR" 'level=ERROR .*msg="failed to decode scan response" error='
  expect_match "$OUT" '^error: .*parse error'
}

test_exporter_refused() {
  probe scan "$EXPORTER_URL"
  expect_status 1
  expect_match "$OUT" "^error: Post \"$EXPORTER_URL/scan\": .*"
  expect_match "$ERR" 'level=ERROR .*msg="failed to trigger scan on security exporter" error='
  probe package-updates "$EXPORTER_URL"
  expect_status 1
  expect_match "$OUT" "^error: Get \"$EXPORTER_URL/total_number_of_packages_with_update\": "
}

test_exporter_extra_keys_and_trailing_slash() {
  start_exporter extra
  probe scan "$EXPORTER_URL/"
  expect_status 0
  expect_match "$OUT" '"success":true'
  expect_match "$OUT" '"total_cves":10'
  expect_match "$(cat "$S/exporter.log")" '"request": "POST //scan HTTP/1.1"'
}

test_exporter_package_count() {
  start_exporter ok
  probe package-updates "$EXPORTER_URL"
  expect_status 0
  expect_eq "$OUT" '{"has_kernel_update":true,"total_number_of_packages_with_update":12}
ok'
  expect_match "$(cat "$S/exporter.log")" '"method": "GET", "path": "/total_number_of_packages_with_update"'
}

test_exporter_bad_replies() {
  start_exporter big
  probe scan "$EXPORTER_URL"
  expect_status 0
  expect_match "$OUT" '"cves_fixed":15'
  kill %1
  wait %1 2>/dev/null || true

  start_exporter wrongtypes
  probe scan "$EXPORTER_URL"
  expect_status 1
  expect_match "$OUT" '^error: cannot decode "total_cves": want an integer, got string$'
  kill %1
  wait %1 2>/dev/null || true

  start_exporter huge
  probe scan "$EXPORTER_URL"
  expect_status 1
  expect_match "$OUT" 'reply body larger than 67108864 bytes'
  kill %1
  wait %1 2>/dev/null || true

  start_exporter empty
  probe scan "$EXPORTER_URL"
  expect_status 1
  expect_match "$ERR" 'msg="failed to decode scan response"'
  kill %1
  wait %1 2>/dev/null || true

  start_exporter status500-noerror
  probe package-updates "$EXPORTER_URL"
  expect_status 1
  expect_eq "$OUT" "error: security exporter failed with HTTP status 500"
}

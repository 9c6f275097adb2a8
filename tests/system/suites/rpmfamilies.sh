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

# shellcheck source=../standins/api/api.sh
source "$TW_SYSTEST/standins/api/api.sh"
# shellcheck source=../standins/update/update.sh
source "$TW_SYSTEST/standins/update/update.sh"
# shellcheck source=../standins/rpm/rpmroot.sh
source "$TW_SYSTEST/standins/rpm/rpmroot.sh"

# ---- the scenarios, each for dnf (a Rocky 9 server) and zypper (SLES 15) ----

rf_os() {
  if [ "$1" = dnf ]; then echo rocky; else echo sles; fi
}

# rf_host PM INSTALLED UPDATES: PM's server (rf_os) with the packages
# INSTALLED (space-separated) and the repository "updates" offering UPDATES.
rf_host() {
  local installed updates
  read -ra installed <<<"$2"
  read -ra updates <<<"$3"
  rf_root "$1" "$(rf_os "$1")"
  rf_install "${installed[@]}"
  rf_repo updates "${updates[@]}"
}

# An edited %config(noreplace) file: the admin's file stays, the package's
# new one is put beside it; the window is closed with the scan's comment.
# Started by a service manager, or (tty) from a terminal.
rf_edited_config() {  # PM [tty]
  rf_host "$1" "tw-demo-1.0-1" "tw-demo-2.0-1"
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
  rf_host "$1" "tw-demo-2.0-1" "tw-demo-2.0-1"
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
  rf_host "$1" "tw-demo-1.0-1" "tw-demo-1.0-1"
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
  rf_host "$1" "kernel-5.14.0-362.el9" "kernel-5.14.0-427.el9"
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
  rf_host "$1" "glibc-2.34-1 tw-demo-1.0-1" "glibc-2.34-2 tw-demo-2.0-1"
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
  rf_host "$1" "tw-pre-1.0-1 tw-demo-1.0-1" "tw-pre-2.0-1 tw-demo-2.0-1"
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
  rf_host "$1" "tw-post-1.0-1 tw-demo-1.0-1" "tw-post-2.0-1 tw-demo-2.0-1"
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
  rf_host "$1" "tw-demo-1.0-1" "tw-demo-2.0-1"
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
  for _ in $(seq 1 600); do
    [ -s "$RF_ROOT$RF_HANG.pid" ] && return 0
    kill -0 "$RF_HOLDER" 2>/dev/null || break
    sleep 0.1
  done
  fail "the holder never reached the %post: $(tail -n 20 "$S/holder.out")"
}

# Waits until the run's package manager says (in its own log) that it
# waits for the holder.
rf_wait_for_waiter() {
  local log pattern
  if [ "$RF_PM" = dnf ]; then
    log=$RF_ROOT/var/log/dnf.log pattern='Waiting for process with pid'
  else
    log=$RF_ROOT/var/log/zypper.log pattern='Waiting whether pid [0-9]* ends'
  fi
  for _ in $(seq 1 600); do
    grep -qE "$pattern" "$log" 2>/dev/null && return 0
    kill -0 "$UPD_PID" 2>/dev/null || { rf_wait; fail "the run ended without waiting for the lock"; }
    sleep 0.1
  done
  fail "the run's package manager never waited for the lock"
}

rf_lock_held() {  # PM
  rf_host "$1" "tw-slow-1.0-1 tw-demo-1.0-1" "tw-slow-2.0-1 tw-demo-2.0-1"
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
  rf_host "$1" "tw-slow-1.0-1 tw-demo-1.0-1" "tw-slow-2.0-1 tw-demo-2.0-1"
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

#!/usr/bin/env bash
# rpm-install.sh RPM ARCH VERSION WORKDIR: run by rpm.sh in fresh mount and
# PID namespaces. On a tmpfs:
# - an empty tree: rpm --root installs the package without its scriptlets,
#   verifies it, and the executable runs there alone (chroot);
# - a tree whose /usr is an overlay of the host's (a shell and systemd's
#   systemctl, which works on the tree's unit files in a chroot) and whose
#   preset policy is EL's "disable *": install, upgrade and removal with the
#   scriptlets.
# Writes "PASSED FAILED" to WORKDIR/tally.
set -uo pipefail

pkg=$1 arch=$2 version=$3 work=$4
source "$(dirname "$0")/tally.sh"
tally_begin "$work" "$arch: "

mount --make-rprivate / || die "mount --make-rprivate /"
s=$work/ns
mkdir -p "$s"
mount -t tmpfs -o size=512m,mode=0755 tarnwick-rpm-test "$s" || die "tmpfs"
# rpm for a tree, its database inside it; packages of any architecture.
rpmin() { local t=$1; shift; rpm --root "$t" --dbpath /var/lib/rpm "$@"; }

# --- An empty tree -------------------------------------------------------------
T=$s/empty
mkdir -p "$T"
if rpmin "$T" -i --ignorearch --nodeps --noscripts "$pkg" >"$s/install.log" 2>&1 &&
   rpmin "$T" -V --nodeps tarnwick-cli >"$s/verify.log" 2>&1; then
  pass "installed into an empty tree (--noscripts) and verified"
else
  check_failed "install into an empty tree"
  sed 's/^/       /' "$s/install.log" "$s/verify.log"
fi
case $arch in
  x86_64) run=(/usr/sbin/chroot "$T" /usr/sbin/tarnwick-cli) ;;
  aarch64)
    # The emulator called directly, from inside the tree.
    cp /usr/bin/qemu-aarch64-static "$T/qemu-aarch64-static"
    run=(/usr/sbin/chroot "$T" /qemu-aarch64-static /usr/sbin/tarnwick-cli) ;;
  *) die "no way to run $arch" ;;
esac
out=$(env -i "${run[@]}" --version 2>&1)
if [ "$out" = "tarnwick-cli version v$version" ]; then
  pass "runs alone in the tree: $out"
else
  check_failed "--version in the tree: $out"
fi

# --- With the scriptlets ---------------------------------------------------------
R=$s/root
mkdir -p "$R"/{usr,etc,var/lib/rpm,run,tmp,proc,dev} "$s/usr-up" "$s/usr-wk"
mount -t overlay o -o "lowerdir=/usr,upperdir=$s/usr-up,workdir=$s/usr-wk" "$R/usr" || die "overlay on usr"
for d in bin sbin lib lib64; do [ -L "/$d" ] && ln -s "$(readlink "/$d")" "$R/$d"; done
mount -t proc proc "$R/proc" || die "proc"
for d in null:1:3 zero:1:5 urandom:1:9; do
  IFS=: read -r n ma mi <<<"$d"
  mknod -m 0666 "$R/dev/$n" c "$ma" "$mi"
done
# EL's policy for whatever no preset names; the tree's own copy of /usr.
rm -f "$R"/usr/lib/systemd/system-preset/*
echo 'disable *' >"$R/usr/lib/systemd/system-preset/99-default-disable.preset"
rm -f "$R"/usr/lib/systemd/system/tarnwick-cli-* "$R/usr/sbin/tarnwick-cli"
# A node exporter's textfile directory, with another program's file.
mkdir -p "$R/var/lib/node_exporter"
echo 'other_metric 1' >"$R/var/lib/node_exporter/other.prom"
# The service manager as the scriptlets see it: /run/systemd/system says it
# runs, and a systemctl ahead of systemd's on rpm's PATH logs each call.
# Work on unit files is done for real (in the chroot systemctl works on the
# tree's files); starting and stopping is only logged.
cat >"$R/usr/sbin/systemctl" <<'EOT'
#!/bin/sh
echo "$*" >>/run/systemctl.log
case " $* " in
  *" preset "* | *" disable "* | *" is-enabled "*) exec /usr/bin/systemctl "$@" ;;
esac
exit 0
EOT
chmod 0755 "$R/usr/sbin/systemctl"
mkdir -p "$R/run/systemd/system"
calls() { grep -E "$1" "$R/run/systemctl.log" 2>/dev/null | sort | paste -sd';'; }
wants=$R/etc/systemd/system/timers.target.wants
timers=(tarnwick-cli-run-openvox.timer tarnwick-cli-system-update.timer)
enabled() { (cd "$R/etc/systemd/system" 2>/dev/null && find . -name 'tarnwick-cli-*' | sort | tr '\n' ' '); }

if rpmin "$R" -i --ignorearch --nodeps "$pkg" >"$s/install.log" 2>&1; then
  pass "installed with its scriptlets"
else
  check_failed "install with its scriptlets"
  sed 's/^/       /' "$s/install.log"
fi
if [ -L "$wants/${timers[0]}" ] && [ -L "$wants/${timers[1]}" ]; then
  pass "the preset enables both timers (against a policy of disable *)"
else
  check_failed "timers not enabled: $(enabled)"
fi
if [ -z "$(cd "$R/etc/systemd/system" 2>/dev/null && find . -name 'tarnwick-cli-*.service')" ]; then
  pass "no service enabled: they start only from their timers"
else
  check_failed "a service is enabled: $(enabled)"
fi
started=$(calls '(^| )(start|restart|try-restart|reload-or-restart) ')
if [ "$started" = "start ${timers[0]};start ${timers[1]}" ]; then
  pass "both timers started at once, no service"
else
  check_failed "started on installation: ${started:-nothing}"
fi

# Upgrade: the administrator's settings and choices stay.
echo 'NO_REBOOT=1' >>"$R/etc/sysconfig/tarnwick-cli"
cp "$R/etc/sysconfig/tarnwick-cli" "$s/sysconfig.edited"
rm -f "$wants/${timers[1]}"
: >"$R/run/systemctl.log"
if rpmin "$R" -U --ignorearch --nodeps --replacepkgs "$pkg" >"$s/upgrade.log" 2>&1; then
  pass "reinstalled over itself as an upgrade"
else
  check_failed "upgrade"
  sed 's/^/       /' "$s/upgrade.log"
fi
if cmp -s "$s/sysconfig.edited" "$R/etc/sysconfig/tarnwick-cli"; then
  pass "the edited /etc/sysconfig/tarnwick-cli survives the upgrade"
else
  check_failed "/etc/sysconfig/tarnwick-cli changed by the upgrade"
fi
if [ -L "$wants/${timers[0]}" ] && [ ! -e "$wants/${timers[1]}" ]; then
  pass "the upgrade keeps a timer the administrator disabled disabled"
else
  check_failed "the upgrade changed which timers are enabled: $(enabled)"
fi
touched=$(calls '(^| )(start|stop|restart|try-restart|reload-or-restart|kill|enable|disable|preset) ')
if [ -z "$touched" ]; then
  pass "the upgrade starts, stops, restarts and enables nothing (a running system-update may be what upgrades)"
else
  check_failed "on upgrade: $touched"
fi
: >"$R/run/systemctl.log"

# Removal: units disabled, the program's metrics files gone, the others'
# kept, the edited settings saved.
touch "$R/var/lib/node_exporter/velmora_domains_reachable.prom" \
      "$R/var/lib/node_exporter/velmora_domains_reachable.prom123"
if rpmin "$R" -e --nodeps tarnwick-cli >"$s/erase.log" 2>&1; then
  pass "removed with its scriptlets"
else
  check_failed "removal"
  sed 's/^/       /' "$s/erase.log"
fi
if [ -z "$(enabled)" ] && [ ! -e "$R/usr/sbin/tarnwick-cli" ]; then
  pass "removal leaves no unit enabled and no program"
else
  check_failed "after removal: enabled $(enabled)"
fi
disabled=$(calls ' disable ')
if [[ $disabled == *"disable --now "*"${timers[0]}"*"${timers[1]}"*service*service* ]] &&
   [ -z "$(calls '(^| )(start|restart|try-restart) ')" ]; then
  pass "removal disables and stops the four units"
else
  check_failed "on removal: $(calls .)"
fi
if [ "$(ls "$R/var/lib/node_exporter")" = other.prom ]; then
  pass "removal deletes the metrics files and keeps another program's"
else
  check_failed "node exporter directory after removal: $(ls "$R/var/lib/node_exporter" | tr '\n' ' ')"
fi
if cmp -s "$s/sysconfig.edited" "$R/etc/sysconfig/tarnwick-cli.rpmsave"; then
  pass "the edited settings are kept as /etc/sysconfig/tarnwick-cli.rpmsave"
else
  check_failed "no /etc/sysconfig/tarnwick-cli.rpmsave with the edited settings"
fi
exit 0

#!/usr/bin/env bash
# scenario.sh DEB ROOT_TARBALL WORKDIR HERE: run by run.sh in fresh mount and
# PID namespaces. Unpacks the root on a tmpfs, then installs, upgrades and
# purges the package in it (chroot + dpkg), checking each stage. Writes
# "PASSED FAILED" to WORKDIR/tally.
set -uo pipefail

deb=$1 tarball=$2 work=$3 here=$4
source "$here/tally.sh"
tally_begin "$work"

mount --make-rprivate / || die "mount --make-rprivate /"
scratch=$work/scratch
mkdir -p "$scratch"
mount -t tmpfs -o size=2g,mode=0755 tarnwick-package-test "$scratch" || die "tmpfs"
R=$scratch/root
logs=$scratch/logs
mkdir -p "$R" "$logs"
tar -C "$R" -xf "$tarball" || die "unpacking the root"
mount -t proc proc "$R/proc" || die "proc"
mount -t tmpfs -o mode=0755 dev "$R/dev" || die "dev"
for d in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
  IFS=: read -r name major minor <<<"$d"
  mknod -m 0666 "$R/dev/$name" c "$major" "$minor"
done
mount -t tmpfs -o mode=0755 run "$R/run" || die "run"

# Commands inside the root, with a clean environment.
inroot() {
  chroot "$R" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# The service manager as the maintainer scripts see it: /run/systemd/system
# says it runs, and a systemctl earlier on PATH logs each call. Work on unit
# files (--root, as deb-systemd-helper enables units) is done for real, and
# so is the question whether a unit is enabled; the units named in
# /run/active-units count as running.
cat >"$R/usr/local/sbin/systemctl" <<'EOF'
#!/bin/sh
echo "$*" >>/run/systemctl.log
case " $* " in
  *" --root="*) exec /usr/bin/systemctl "$@" ;;
  *" is-enabled "*) exec /usr/bin/systemctl --root=/ "$@" ;;
  *" is-active "*)
    for unit; do :; done
    grep -qx "$unit" /run/active-units 2>/dev/null || exit 3 ;;
esac
exit 0
EOF
chmod 0755 "$R/usr/local/sbin/systemctl"
manager_up() {
  mkdir -p "$R/run/systemd/system"
  : >"$R/run/systemctl.log"
  printf '%s\n' "$@" >"$R/run/active-units"
}
manager_down() { rm -rf "$R/run/systemd/system"; }

# A node exporter's textfile directory with a file of someone else's.
mkdir -p "$R/var/lib/node_exporter"
echo 'other_metric 1' >"$R/var/lib/node_exporter/other.prom"

listing() {
  (cd "$R" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./run -o -path ./tmp \) -prune \
    -o -printf '%y %p\n' | sort)
}
listing >"$logs/before.list"

version=$(dpkg-deb -f "$deb" Version)
timers=(tarnwick-cli-run-openvox.timer tarnwick-cli-system-update.timer)
units=(tarnwick-cli-run-openvox.service tarnwick-cli-run-openvox.timer
       tarnwick-cli-system-update.service tarnwick-cli-system-update.timer)
unitdir=/lib/systemd/system
wants=/etc/systemd/system/timers.target.wants

# The package's units that were started, stopped, restarted or the like.
touched() {
  grep -E '(^| )(start|stop|restart|try-restart|reload-or-restart|try-reload-or-restart|reload|kill)( |$)' \
    "$R/run/systemctl.log" | grep -oE 'tarnwick-cli-[a-z-]+\.(service|timer)' | sort -u | tr '\n' ' '
}

# --- Install -----------------------------------------------------------------
echo "package-test: dpkg -i $(basename "$deb")"
cp "$deb" "$R/tmp/package.deb"
manager_up
inroot dpkg -i /tmp/package.deb >"$logs/install.log" 2>&1 ||
  { sed 's/^/       /' "$logs/install.log"; die "dpkg -i (a Depends missing from the root?)"; }
pass "dpkg -i with only the declared dependencies in the root"

ok=1
for t in "${timers[@]}"; do
  [ "$(readlink "$R$wants/$t")" = "$unitdir/$t" ] || { ok=0; check_failed "no $wants/$t link"; }
done
[ $ok = 1 ] && pass "both timers enabled (timers.target.wants links)"
if [ "$(touched)" = "tarnwick-cli-run-openvox.timer tarnwick-cli-system-update.timer " ]; then
  pass "the timers were started, no service was"
else
  check_failed "units started on install: '$(touched)' (systemctl calls: $(tr '\n' ';' <"$R/run/systemctl.log"))"
fi
manager_down

# --- The units ---------------------------------------------------------------
out=$(inroot systemd-analyze verify "${units[@]/#/$unitdir/}" 2>&1)
if [ -z "$out" ]; then
  pass "systemd-analyze verify is silent"
else
  check_failed "systemd-analyze verify: $out"
fi
ok=1
while IFS= read -r schedule; do
  inroot systemd-analyze calendar "$schedule" >/dev/null 2>&1 || { ok=0; check_failed "OnCalendar=$schedule"; }
done < <(sed -n 's/^OnCalendar=//p' "${timers[@]/#/$R$unitdir/}")
[ $ok = 1 ] && pass "systemd-analyze calendar accepts each OnCalendar="

# --- Man page ----------------------------------------------------------------
inroot env MANWIDTH=80 man --warnings -E UTF-8 8 tarnwick-cli >"$logs/man.txt" 2>"$logs/man.err"
if [ -s "$logs/man.txt" ] && [ ! -s "$logs/man.err" ]; then
  pass "man --warnings renders tarnwick-cli(8) cleanly"
else
  check_failed "man --warnings: $(head -c 2000 "$logs/man.err")"
fi
if out=$(bash "$here/manpage-flags.sh" "$logs/man.txt" chroot "$R" /usr/sbin/tarnwick-cli 2>&1); then
  pass "$out"
else
  check_failed "$out"
fi

# --- The program and its run-time libraries ----------------------------------
out=$(inroot tarnwick-cli --version 2>&1)
if [ "$out" = "tarnwick-cli version v${version%%[-+]*}" ]; then
  pass "tarnwick-cli --version in the root: $out"
else
  check_failed "tarnwick-cli --version: $out"
fi

# The executable stands alone: no program interpreter, no shared library.
if readelf -lW "$R/usr/sbin/tarnwick-cli" | grep -q 'INTERP' ||
   readelf -dW "$R/usr/sbin/tarnwick-cli" 2>/dev/null | grep -q '(NEEDED)'; then
  check_failed "tarnwick-cli is not statically linked: $(readelf -lW "$R/usr/sbin/tarnwick-cli" | grep INTERP; readelf -dW "$R/usr/sbin/tarnwick-cli" | grep NEEDED)"
else
  pass "tarnwick-cli is statically linked (no program interpreter, no NEEDED entry)"
fi

# system-update reads the agent's certificate and makes its first API
# request; in an empty network namespace that request fails, and nothing
# before it may.
ssl=$R/etc/puppetlabs/puppet/ssl
mkdir -p "$ssl/certs" "$ssl/private_keys"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=pkgtest.example -keyout "$ssl/private_keys/pkgtest.example.pem" \
  -out "$ssl/certs/pkgtest.example.pem" >/dev/null 2>&1
unshare --net chroot "$R" /usr/bin/env -i LANG=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  /usr/sbin/tarnwick-cli system-update >"$logs/system-update.out" 2>&1
rc=$?
log=$(cat "$logs/system-update.out")
if [ $rc -eq 0 ] &&
   grep -q 'msg="unable to get service window status" .*Could not resolve host' <<<"$log"; then
  pass "system-update fails only at its API request (no name resolution)"
else
  check_failed "system-update (status $rc): $log"
fi
rm -rf "$R/etc/puppetlabs"

# --- Bash completion ---------------------------------------------------------
out=$(inroot bash -c '
  . /usr/share/bash-completion/bash_completion
  __load_completion tarnwick-cli || exit 1
  f=$(complete -p tarnwick-cli | sed -n "s/.*-F \([^ ]*\) .*/\1/p")
  COMP_WORDS=(tarnwick-cli ""); COMP_CWORD=1
  "$f" tarnwick-cli "" tarnwick-cli; echo "${COMPREPLY[*]}"
  COMP_WORDS=(tarnwick-cli system-update --no); COMP_CWORD=2
  "$f" tarnwick-cli --no system-update; echo "${COMPREPLY[*]}"' 2>&1)
if grep -qw run-openvox <<<"${out%%$'\n'*}" && grep -qw system-update <<<"${out%%$'\n'*}" &&
   [ "${out#*$'\n'}" = "--no-reboot" ]; then
  pass "bash completion loads on demand and completes commands and flags"
else
  check_failed "bash completion: $out"
fi

# --- Upgrade -----------------------------------------------------------------
echo "package-test: upgrade to a newer version"
# The administrator's choices: an edited defaults file, a disabled timer.
echo 'NO_REBOOT=1' >>"$R/etc/default/tarnwick-cli"
cp "$R/etc/default/tarnwick-cli" "$logs/defaults.edited"
inroot /usr/bin/systemctl disable tarnwick-cli-system-update.timer >"$logs/disable.log" 2>&1 ||
  check_failed "systemctl disable: $(cat "$logs/disable.log")"
# The same package under a higher version.
newer=$version+pkgtest1
dpkg-deb -R "$deb" "$scratch/newer"
sed -i "s/^Version: .*/Version: $newer/" "$scratch/newer/DEBIAN/control"
dpkg-deb -b "$scratch/newer" "$R/tmp/newer.deb" >/dev/null
# Both services in the middle of a run, as when system-update itself
# upgrades the package: neither may be stopped or restarted.
manager_up tarnwick-cli-run-openvox.service tarnwick-cli-system-update.service \
  tarnwick-cli-run-openvox.timer
if inroot dpkg -i /tmp/newer.deb >"$logs/upgrade.log" 2>&1 &&
   [ "$(inroot dpkg-query -W -f '${Version}' tarnwick-cli)" = "$newer" ]; then
  pass "upgrade $version -> $newer"
else
  check_failed "upgrade: $(cat "$logs/upgrade.log")"
fi
if cmp -s "$logs/defaults.edited" "$R/etc/default/tarnwick-cli"; then
  pass "the edited /etc/default/tarnwick-cli survives the upgrade"
else
  check_failed "/etc/default/tarnwick-cli changed by the upgrade"
fi
if [ ! -e "$R$wants/tarnwick-cli-system-update.timer" ] && [ ! -L "$R$wants/tarnwick-cli-system-update.timer" ] &&
   [ -L "$R$wants/tarnwick-cli-run-openvox.timer" ]; then
  pass "the disabled timer stays disabled, the other enabled"
else
  check_failed "timer links after the upgrade: $(ls "$R$wants" | tr '\n' ' ')"
fi
if [ "$(touched)" = "tarnwick-cli-run-openvox.timer " ]; then
  pass "the upgrade restarted the enabled timer only; running services were left alone"
else
  check_failed "units started, stopped or restarted on upgrade: '$(touched)' (systemctl calls: $(tr '\n' ';' <"$R/run/systemctl.log"))"
fi
manager_down

# --- Purge -------------------------------------------------------------------
echo "package-test: dpkg --purge"
nx=$R/var/lib/node_exporter
for f in velmora_domains_reachable.prom velmora_domains_reachable.prom4711 \
         tarnwick_run_openvox.prom tarnwick_system_update.prom; do
  echo 'x 1' >"$nx/$f"
done
manager_up
inroot dpkg --purge tarnwick-cli >"$logs/purge.log" 2>&1 || check_failed "dpkg --purge: $(cat "$logs/purge.log")"
manager_down
listing >"$logs/after.list"
# dpkg's own records and the man-db index may change; nothing else may.
left=$(diff "$logs/before.list" "$logs/after.list" |
  grep -E '^[<>]' | grep -vE ' \./var/(lib/dpkg|log/dpkg\.log|cache/man|cache/debconf)(/|$)')
if [ -z "$left" ] && [ -z "$(cd "$R" && find . -xdev -name '*tarnwick*' ! -path './tmp/*' ! -path './var/cache/man/*')" ]; then
  pass "purge leaves the root as it was before the install"
else
  check_failed "purge left: $left $(cd "$R" && find . -xdev -name '*tarnwick*' ! -path './tmp/*' ! -path './var/cache/man/*')"
fi
if [ "$(ls "$nx")" = other.prom ]; then
  pass "purge removes the program's metrics files and nothing else"
else
  check_failed "after purge $nx holds: $(ls "$nx" | tr '\n' ' ')"
fi

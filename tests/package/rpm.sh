#!/usr/bin/env bash
# rpm.sh RPM...: tests the RPM packages of the release (scripts/release/rpm.sh).
#
# On the host, which it leaves unchanged (every rpm query reads a database
# of its own): rpmlint without errors, the version, the file list with its
# modes and %config, the units and the man page naming the settings file,
# the scriptlets and the dependencies. Then in private mount and PID
# namespaces (rpm-install.sh): an install into an empty tree, where the
# executable runs (chroot; aarch64 through qemu-aarch64-static), and an
# install, upgrade and removal with the scriptlets run against systemd's
# own systemctl working on the unit files of the tree.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 RPM..." >&2
  exit 2
fi
for p; do
  if [ ! -f "$p" ]; then
    echo "rpm: no such package: $p" >&2
    exit 2
  fi
done
if [ "$(id -u)" -ne 0 ]; then
  echo "rpm: needs root (namespaces, chroot)" >&2
  exit 1
fi
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

# pass and check_failed count the checks; run_scenario adds a scenario's.
source "$here/tally.sh"
passed=0
failed=0

work=$(mktemp -d /tmp/tarnwick-rpm-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
rpmq() { rpm --dbpath "$work/db" "$@"; }

version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
upstream=${version%%-*}
defaults=/etc/sysconfig/tarnwick-cli
units=(tarnwick-cli-run-openvox.service tarnwick-cli-run-openvox.timer
       tarnwick-cli-system-update.service tarnwick-cli-system-update.timer)

# The file list: path, rpm's file flags (c config, n noreplace, l licence,
# d documentation) and mode.
expected_files() {
  cat <<EOT
$defaults cn -rw-r--r--
/usr/lib/systemd/system-preset/50-tarnwick-cli.preset - -rw-r--r--
$(for u in "${units[@]}"; do echo "/usr/lib/systemd/system/$u - -rw-r--r--"; done)
/usr/sbin/tarnwick-cli - -rwxr-xr-x
/usr/share/bash-completion/completions/tarnwick-cli - -rw-r--r--
/usr/share/fish/vendor_completions.d/tarnwick-cli.fish - -rw-r--r--
/usr/share/licenses/tarnwick-cli - drwxr-xr-x
/usr/share/licenses/tarnwick-cli/copyright l -rw-r--r--
/usr/share/man/man8/tarnwick-cli.8.gz d -rw-r--r--
/usr/share/zsh/site-functions/_tarnwick-cli - -rw-r--r--
EOT
}

# What the package may require: the shell of its scriptlets, the CA
# certificates and rpm features that rpm 4.14 (EL 8, SUSE 15) has. No
# library, no loader: the executable is static. The time zones (tzdata on
# EL, timezone on SUSE) are only recommended: it has its own copy.
expected_requires() {
  cat <<EOT
/bin/sh
ca-certificates
config(tarnwick-cli) = $upstream-1
rpmlib(CompressedFileNames) <= 3.0.4-1
rpmlib(FileDigests) <= 4.6.0-1
rpmlib(PayloadFilesHavePrefix) <= 4.0-1
rpmlib(PayloadIsXz) <= 5.2-1
rpmlib(RichDependencies) <= 4.12.0-1
EOT
}

for pkg in "$@"; do
  pkg=$(realpath "$pkg")
  name=$(basename "$pkg")
  arch=$(rpmq -qp --qf '%{ARCH}' "$pkg")
  echo "rpm: $name"

  # Errors fail; warnings are shown for the record.
  # rpmlint opens the default rpm database, under HOME on Debian.
  if HOME=$work rpmlint -c "$top/packaging/rpm/rpmlint.toml" -r "$top/packaging/rpm/tarnwick-cli.rpmlintrc" \
       "$pkg" >"$work/rpmlint.txt" 2>&1 &&
     grep -q ' 0 errors' "$work/rpmlint.txt"; then
    pass "$arch: rpmlint: no error"
  else
    check_failed "$arch: rpmlint"
  fi
  grep -E ': [EW]: ' "$work/rpmlint.txt" | sed 's/^/       /' || true

  got=$(rpmq -qp --qf '%{VERSION}-%{RELEASE}' "$pkg")
  if [ "$got" = "$upstream-1" ]; then
    pass "$arch: version $got (debian/changelog's $version)"
  else
    check_failed "$arch: version $got, debian/changelog says $upstream (release 1)"
  fi

  rpmq -qp --qf '[%{FILENAMES} %{FILEFLAGS:fflags} %{FILEMODES:perms}\n]' "$pkg" |
    sed 's/  / - /' | sort >"$work/files"
  if diff -u <(expected_files | sort) "$work/files" >"$work/files.diff"; then
    pass "$arch: file list, modes and %config(noreplace) $defaults"
  else
    check_failed "$arch: file list (- expected, + packaged)"
    sed 's/^/       /' "$work/files.diff"
  fi

  # The contents: the units and the man page name the settings file of the
  # RPM distributions, and nothing names Debian's.
  rm -rf "$work/x"
  mkdir -p "$work/x"
  rpm2cpio "$pkg" | (cd "$work/x" && cpio -idm --quiet)
  ok=1
  for u in tarnwick-cli-run-openvox tarnwick-cli-system-update; do
    f=$work/x/usr/lib/systemd/system/$u.service
    grep -qx "EnvironmentFile=-$defaults" "$f" || { ok=0; echo "       $u.service: no EnvironmentFile=-$defaults"; }
    grep -q "^ExecStart=/usr/sbin/tarnwick-cli ${u#tarnwick-cli-} " "$f" ||
      { ok=0; echo "       $u.service: ExecStart does not run /usr/sbin/tarnwick-cli ${u#tarnwick-cli-}"; }
  done
  if grep -rl '@[A-Za-z_]*@' "$work/x/usr/lib/systemd" >&2; then
    ok=0
    echo "       a unit keeps a template variable"
  fi
  gzip -dc "$work/x/usr/share/man/man8/tarnwick-cli.8.gz" >"$work/man"
  grep -q "$defaults" "$work/man" || { ok=0; echo "       the man page does not name $defaults"; }
  if grep -rl /etc/default/tarnwick-cli "$work/x" "$work/man" | sed 's/^/       names \/etc\/default\/tarnwick-cli: /' | grep .; then
    ok=0
  fi
  if [ $ok -eq 1 ]; then
    pass "$arch: units and man page name $defaults, units run /usr/sbin/tarnwick-cli"
  else
    check_failed "$arch: units or man page"
  fi

  # The scriptlets as the systemd macros expand on EL: preset on first
  # installation, disable and stop on removal, never a restart.
  scripts=$(rpmq -qp --scripts "$pkg")
  post=$(rpmq -qp --qf '%{POSTIN}' "$pkg")
  preun=$(rpmq -qp --qf '%{PREUN}' "$pkg")
  ok=1
  for u in "${units[@]}"; do
    grep -q "systemctl --no-reload preset .*$u" <<<"$post" || { ok=0; echo "       %post: $u not preset"; }
    grep -q "systemctl --no-reload disable --now .*$u" <<<"$preun" || { ok=0; echo "       %preun: $u not disabled"; }
  done
  grep -q 'if \[ \$1 -eq 1 \]' <<<"$post" || { ok=0; echo "       %post: preset not limited to the first installation"; }
  grep -q 'if \[ \$1 -eq 0 \]' <<<"$preun" || { ok=0; echo "       %preun: not limited to removal"; }
  if grep -Eq 'try-restart|systemctl (restart|reload-or-restart|condrestart)|mark-restart' <<<"$scripts"; then
    ok=0
    echo "       a scriptlet restarts a unit"
  fi
  if grep -Eq 'systemctl (start|restart).*\.service' <<<"$scripts"; then
    ok=0
    echo "       a scriptlet starts a service"
  fi
  if [ $ok -eq 1 ]; then
    pass "$arch: scriptlets: preset on installation, disable --now on removal, no restart"
  else
    check_failed "$arch: scriptlets"
    sed 's/^/       /' <<<"$scripts"
  fi

  rpmq -qpR "$pkg" | sort -u >"$work/requires"
  if diff -u <(expected_requires | sort -u) "$work/requires" >"$work/requires.diff"; then
    pass "$arch: requires only $(grep -v '^rpmlib\|^config' "$work/requires" | paste -sd, | sed 's/,/, /g')"
  else
    check_failed "$arch: requirements (- expected, + packaged)"
    sed 's/^/       /' "$work/requires.diff"
  fi
  recommends=$(rpmq -qp --recommends "$pkg")
  if [ "$recommends" = "(tzdata or timezone)" ]; then
    pass "$arch: recommends the system's time zones"
  else
    check_failed "$arch: recommends \"$recommends\", want \"(tzdata or timezone)\""
  fi

  # Installed in namespaces of its own.
  run_scenario "$work" "$arch: the install scenario" \
    bash "$here/rpm-install.sh" "$pkg" "$arch" "$upstream" "$work"
done

echo "rpm: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

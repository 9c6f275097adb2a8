#!/usr/bin/env bash
# prepare/rpmfamilies.sh DIR: run on the host by run.sh before the
# rpmfamilies suite, which cannot reach a mirror from its sandbox. Finds or
# makes (rpm-roots.sh, from the machine's own mirrors) two unpacked Debian
# roots with a real RPM package manager, one with dnf and one with zypper,
# and writes their paths to DIR/dnf and DIR/zypper; builds the small
# packages the scenarios publish into DIR/rpms. The roots are kept under
# $TARNWICK_SYSTEM_TEST_CACHE/rpmfamilies (/var/cache/tarnwick-system-test):
# a minute to make, seconds after. Nothing to do when TW_RELEASE_STAGE is
# unset: the suite runs the static release executable and skips then.
set -euo pipefail
out=$1
[ -n "${TW_RELEASE_STAGE:-}" ] || exit 0
source "$TW_ROOT/scripts/lib/debian-mirrors.sh"
source "$TW_ROOT/scripts/lib/debian-root.sh"
source "$TW_ROOT/scripts/lib/rpm-roots.sh"
cache=${TARNWICK_SYSTEM_TEST_CACHE:-/var/cache/tarnwick-system-test}/rpmfamilies

for pm in dnf zypper; do
  started=$SECONDS
  rpm_family_root "$cache" "$pm" >"$out/$pm"
  echo "prepare: $pm root in $((SECONDS - started)) s: $(cat "$out/$pm")"
done
started=$SECONDS
bash "$TW_SYSTEST/standins/rpm/build.sh" "$out/rpms"
echo "prepare: packages in $((SECONDS - started)) s: $(cd "$out/rpms" && echo *.rpm)"

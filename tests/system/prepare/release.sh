#!/usr/bin/env bash
# prepare/release.sh DIR: run on the host by run.sh before the release suite,
# which cannot reach a mirror from its sandbox. Finds or makes
# (debian-root.sh, from the machine's own mirrors) a Debian 13 root with the
# name-service modules that other distributions name in nsswitch.conf, and
# writes the tarball's path to DIR/trixie. Nothing to do when
# TW_RELEASE_STAGE is unset: the suite skips then.
set -euo pipefail
out=$1
[ -n "${TW_RELEASE_STAGE:-}" ] || exit 0
source "$TW_ROOT/scripts/lib/debian-mirrors.sh"
source "$TW_ROOT/scripts/lib/debian-root.sh"
# A directory of its own: debian_root_tarball drops the roots of the same
# release that other suites keep with other packages.
cache=${TARNWICK_SYSTEM_TEST_CACHE:-/var/cache/tarnwick-system-test}/release

started=$SECONDS
debian_root_tarball "$cache" trixie libnss-myhostname libnss-resolve libnss-sss \
  libnss-systemd >"$out/trixie"
echo "prepare: Debian trixie root in $((SECONDS - started)) s: $(cat "$out/trixie")"

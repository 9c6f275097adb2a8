#!/usr/bin/env bash
# prepare/otherdebian.sh DIR: run on the host by run.sh before the
# otherdebian suite, which cannot reach a mirror from its sandbox. Finds or
# makes (debian-root.sh, from the machine's own mirrors) a Debian 11 and a
# Debian 13 root with the release package's Depends and what the stand-in
# agent needs (python3), and writes each tarball's path to DIR/CODENAME.
# The roots are kept under $TARNWICK_SYSTEM_TEST_CACHE/otherdebian
# (/var/cache/tarnwick-system-test): a few minutes to make, seconds after.
# Nothing to do when TW_RELEASE_DIST is unset: the suite skips then.
set -euo pipefail
out=$1
[ -n "${TW_RELEASE_DIST:-}" ] || exit 0
source "$TW_ROOT/scripts/lib/debian-mirrors.sh"
source "$TW_ROOT/scripts/lib/debian-root.sh"
cache=${TARNWICK_SYSTEM_TEST_CACHE:-/var/cache/tarnwick-system-test}/otherdebian

debs=("$TW_RELEASE_DIST"/tarnwick-cli_*_amd64.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || {
  echo "prepare: want one tarnwick-cli_*_amd64.deb in $TW_RELEASE_DIST, found: ${debs[*]}" >&2
  exit 1
}
# The package's dependencies (first alternatives, versions dropped) are part
# of the root: the sandbox has no mirror to fetch them from, and a name that
# the release lacks fails here.
include=(python3)
mapfile -t -O 1 include < <(
  dpkg-deb -f "${debs[0]}" Pre-Depends Depends | sed -n 's/^[A-Za-z-]*: //p' | tr ',' '\n' |
  sed 's/^ *//; s/|.*//; s/[ (].*//; /^$/d' | sort -u)

for codename in bullseye trixie; do
  started=$SECONDS
  debian_root_tarball "$cache" "$codename" "${include[@]}" >"$out/$codename"
  echo "prepare: Debian $codename root in $((SECONDS - started)) s: $(cat "$out/$codename")"
done

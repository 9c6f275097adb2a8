#!/usr/bin/env bash
# prepare/rpmfamilies.sh DIR: run on the host by run.sh before the
# rpmfamilies suite, which cannot reach a mirror from its sandbox. Finds or
# makes (debian-root.sh, from the machine's own mirrors) two Debian roots
# with a real RPM package manager: one with dnf (and its plugins, which
# Debian declares to break zypper), one with zypper. Each is kept as a
# tarball and, beside it, unpacked once: the tests lay an overlay of their
# own over the unpacked tree instead of unpacking 350 MB each. Writes the
# trees' paths to DIR/dnf and DIR/zypper, and builds the small packages the
# scenarios publish into DIR/rpms.
# The roots live under $TARNWICK_SYSTEM_TEST_CACHE/rpmfamilies
# (/var/cache/tarnwick-system-test). Nothing to do unless the program under
# test is the static release executable: the suite skips then.
set -euo pipefail
out=$1
[ -n "${TW_RELEASE_STAGE:-}" ] || exit 0
source "$TW_ROOT/scripts/lib/debian-mirrors.sh"
source "$TW_ROOT/scripts/lib/debian-root.sh"
cache=${TARNWICK_SYSTEM_TEST_CACHE:-/var/cache/tarnwick-system-test}/rpmfamilies

# The tree beside TARBALL, unpacked when missing; older trees go.
unpacked() {  # TARBALL
  local tarball=$1 tree old
  tree=${tarball%.tar}.tree
  if [ ! -d "$tree" ] || [ "$tarball" -nt "$tree" ]; then
    rm -rf "$tree" "$tree.tmp"
    mkdir "$tree.tmp"
    tar -C "$tree.tmp" --numeric-owner -xf "$tarball"
    mv "$tree.tmp" "$tree"
  fi
  for old in "$(dirname "$tarball")"/root-*.tree; do
    [ "$old" = "$tree" ] || [ -f "${old%.tree}.tar" ] || rm -rf "$old"
  done
  echo "$tree"
}

# python3 for the stand-in agent and trail; ca-certificates for the test
# API's CA; createrepo-c to publish the scenarios' repositories in the root.
declare -A include=(
  [dnf]="dnf dnf-plugins-core rpm createrepo-c python3 ca-certificates"
  [zypper]="zypper rpm createrepo-c python3 ca-certificates"
)
for pm in dnf zypper; do
  started=$SECONDS
  mkdir -p "$cache/$pm"
  # Another run may be making the same root: one at a time.
  exec {lock}>"$cache/$pm/.lock"
  flock "$lock"
  # Each in a directory of its own: debian_root_tarball drops roots of the
  # same release made with other packages.
  # shellcheck disable=SC2086
  tarball=$(debian_root_tarball "$cache/$pm" bookworm ${include[$pm]})
  unpacked "$tarball" >"$out/$pm"
  exec {lock}>&-
  echo "prepare: $pm root in $((SECONDS - started)) s: $(cat "$out/$pm")"
done

started=$SECONDS
bash "$TW_SYSTEST/standins/rpm/build.sh" "$out/rpms"
echo "prepare: packages in $((SECONDS - started)) s: $(cd "$out/rpms" && echo *.rpm)"

#!/usr/bin/env bash
# mmdebstrap-root.sh DEST CODENAME INCLUDE [OPTION...] -- MIRROR...: a Debian
# CODENAME root (variant apt, plus the comma-separated INCLUDE and mmdebstrap's
# OPTIONs) at DEST: a directory marked by DEST/.made, or with -t a tarball.
# debian_root (debian-root.sh) runs it in a mount and PID namespace of its
# own: mmdebstrap mounts /proc and /dev inside the new root, and nothing of
# it outlives a failure. A tarball's root is made on a tmpfs.
#
#   mmdebstrap-root.sh [-t] DEST CODENAME INCLUDE [OPTION...] -- MIRROR...
set -euo pipefail
tarball=0
if [ "${1:-}" = -t ]; then
  tarball=1
  shift
fi
dest=$1 codename=$2 include=$3
shift 3
opts=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  opts+=("$1")
  shift
done
shift
mirrors=("$@")

make_root() {
  mmdebstrap --mode=root --variant=apt --include="$include" \
    --aptopt='Acquire::Retries "3"' "${opts[@]}" "$codename" "$1" "${mirrors[@]}"
}

mount --make-rprivate /
if [ "$tarball" = 0 ]; then
  make_root "$dest"
  touch "$dest/.made"
  exit 0
fi
dir=$(mktemp -d /tmp/tarnwick-mmdebstrap.XXXXXX)
trap 'umount "$dir" 2>/dev/null; rmdir "$dir"' EXIT
mount -t tmpfs -o size=4g,mode=0755 tarnwick-mmdebstrap "$dir"
make_root "$dir/root"
tar -C "$dir/root" --numeric-owner -cf "$dest" .

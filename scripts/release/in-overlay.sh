#!/usr/bin/env bash
# in-overlay.sh ROOT DEPS WORK OUT LOGS ARCHES: run by build.sh in a mount
# namespace of its own: lays a tmpfs overlay over the cached build root
# ROOT (which stays as mmdebstrap made it), binds DEPS, OUT and LOGS into it,
# copies the working tree from WORK/src and runs in-root.sh there.
set -e
root=$1 deps=$2 work=$3 out=$4 logs=$5 arches=$6
mount --make-rprivate /
mkdir -p "$work/ovl"
mount -t tmpfs -o size=8g,mode=0755 tarnwick-release "$work/ovl"
mkdir -p "$work/ovl/upper" "$work/ovl/work" "$work/ovl/merged"
merged=$work/ovl/merged
mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/ovl/upper,workdir=$work/ovl/work" "$merged"
mount -t proc proc "$merged/proc"
mount --rbind /dev "$merged/dev"
mount -t tmpfs tmpfs "$merged/tmp"
cp /etc/resolv.conf "$merged/etc/resolv.conf"
mkdir -p "$merged/opt/tarnwick-deps" "$merged/build/src" "$merged/out" "$merged/logs"
mount --bind "$deps" "$merged/opt/tarnwick-deps"
mount --bind "$out" "$merged/out"
mount --bind "$logs" "$merged/logs"
cp -a "$work/src/." "$merged/build/src/"
chroot "$merged" bash /build/src/scripts/release/in-root.sh "$arches"

#!/usr/bin/env bash
# build.sh [-a ARCHES] OUTDIR [STAGE]: the release executables and their
# Debian packages, built from this working tree in a throw-away Debian root.
#
# ARCHES is a comma-separated list of Debian architectures (default
# amd64,arm64,armhf). For each, OUTDIR gets tarnwick-cli_<version>_<arch>.deb,
# whose executable is statically linked: no program interpreter, no shared
# library (see in-root.sh). With STAGE, artifacts.sh makes the other
# artifacts of a release from them. The build's logs go to STAGE/logs, or
# OUTDIR/logs without STAGE, so that OUTDIR holds what is published.
#
# The root (mmdebstrap: the compilers and cross compilers, and Debian's -dev
# packages of each architecture for their static archives) comes from the
# machine's own Debian mirrors; it is kept under $TARNWICK_RELEASE_CACHE
# (/var/cache/tarnwick-release), keyed by its package list and the mirrors,
# and built afresh after $TARNWICK_RELEASE_CACHE_DAYS days (14), so that
# security updates of the libraries linked in reach the next release. The
# libraries built from Debian's source packages (libcurl) are kept beside it
# under the same key. Each build works on an overlay of that root on a tmpfs,
# so the cached root stays as mmdebstrap made it.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
# Every architecture a release has; the build root serves them all.
all_arches=(amd64 arm64 armhf)
arches=$(IFS=,; echo "${all_arches[*]}")
while getopts "a:" opt; do
  case $opt in
    a) arches=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 [-a ARCHES] OUTDIR [STAGE]" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "release: needs root (mmdebstrap, chroot, namespaces)" >&2
  exit 1
fi
out=$(mkdir -p "$1" && cd "$1" && pwd)
logs=$(mkdir -p "${2:-$1}/logs" && cd "${2:-$1}/logs" && pwd)
cache=${TARNWICK_RELEASE_CACHE:-/var/cache/tarnwick-release}
started=$SECONDS
step() { echo "release: $* ($((SECONDS - started)) s)"; }

source "$top/scripts/lib/debian-mirrors.sh"
source "$top/scripts/lib/debian-root.sh"
codename=bookworm

# What the build needs: for the build machine the tools, for every target
# its cross compiler and the static archives linked in. yaml-cpp's -dev
# package cannot be installed for two architectures at once; in-root.sh
# unpacks it per target instead.
include=(build-essential cmake ninja-build pkg-config debhelper dpkg-dev scdoc systemd
  qemu-user-static nlohmann-json3-dev tzdata python3 ca-certificates
  crossbuild-essential-arm64 crossbuild-essential-armhf)
for a in "${all_arches[@]}"; do
  include+=("libssl-dev:$a" "libnghttp2-dev:$a" "libabsl-dev:$a")
done
# Source packages too: libcurl is built from Debian's, in deps-KEY beside
# the root.
root=$(TARNWICK_ROOT_CACHE_DAYS=${TARNWICK_RELEASE_CACHE_DAYS:-14} \
  debian_root -d -a "$(IFS=,; echo "${all_arches[*]}")" -s -c deps -l "$logs/mmdebstrap.log" \
    "$cache" "$codename" "${include[@]}") || exit 1
deps=$cache/deps-${root##*/root-}
mkdir -p "$deps"

step "building $arches"
rm -f "$out"/tarnwick-cli_*.deb
work=$(mktemp -d /tmp/tarnwick-release.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The working tree as git sees it (tracked and new files).
mkdir -p "$work/src"
(cd "$top" && git ls-files -z --cached --others --exclude-standard |
  tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -C "$work/src" -xf -

set +e
unshare --mount --pid --fork --kill-child -- \
  bash "$here/in-overlay.sh" "$root" "$deps" "$work" "$out" "$logs" "$arches"
rc=$?
set -e
if [ $rc -ne 0 ]; then
  echo "release: the build failed (status $rc); logs are in $logs" >&2
  exit 1
fi
if [ $# -eq 2 ]; then
  bash "$here/artifacts.sh" "$out" "$2"
fi
step "done"
ls -l "$out"/tarnwick-cli_*.deb

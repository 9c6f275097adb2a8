#!/usr/bin/env bash
# prepare.sh OUT: prints to OUT the path of a tarball of a Debian 12 root
# with Debian's Puppet server and agent, found in or made for the cache
# (debian-root.sh, from the machine's own mirrors) under
# $TARNWICK_SYSTEM_TEST_CACHE/realagent: about 700 MB, a few minutes to
# make, seconds after.
set -euo pipefail
out=$1
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/lib/debian-mirrors.sh"
source "$top/scripts/lib/debian-root.sh"
cache=${TARNWICK_SYSTEM_TEST_CACHE:-/var/cache/tarnwick-system-test}/realagent
debian_root_tarball "$cache" bookworm puppetserver puppet-agent ca-certificates procps >"$out"

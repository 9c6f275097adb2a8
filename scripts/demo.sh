#!/usr/bin/env bash
# Shows tarnwick-cli at work: run-openvox end to end inside a throw-away
# sandbox (fresh namespaces, overlays over /etc, /opt, /var), so the host is
# never touched. Needs root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
source "$root/tests/system/launch.sh"
sandbox_env "$root" "$build" "$build/src/cmd/tarnwick-cli" "$build/demo-mnt"
export TW_SUITES="$root/scripts/demo"
# The Rocky 9 part runs Debian's real dnf in a throw-away root made from the
# machine's Debian mirror (cached with the system tests' roots, a minute the
# first time) against small packages: made here, as the sandbox has no
# network. Without them that part is left out.
export TW_PREPARED="$build/demo-prepared"
rm -rf "$TW_PREPARED"
mkdir -p "$TW_PREPARED/rpmfamilies"
source "$root/scripts/lib/debian-mirrors.sh"
source "$root/scripts/lib/debian-root.sh"
source "$root/scripts/lib/rpm-roots.sh"
if tree=$(rpm_family_root "${TARNWICK_SYSTEM_TEST_CACHE:-/var/cache/tarnwick-system-test}/rpmfamilies" dnf \
      2>"$TW_PREPARED/dnf-root.log") &&
    bash "$TW_SYSTEST/standins/rpm/build.sh" "$TW_PREPARED/rpmfamilies/rpms" 2>>"$TW_PREPARED/dnf-root.log"; then
  echo "$tree" >"$TW_PREPARED/rpmfamilies/dnf"
fi
sandbox_test demo:main

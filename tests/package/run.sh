#!/usr/bin/env bash
# run.sh DEB: tests the Debian package as an administrator meets it.
#
# On the host, which it leaves unchanged: lintian (no error or warning), the
# package's version against the build's, the zsh and fish completions parse.
# Then in a throw-away Debian root on a tmpfs, inside private mount and PID
# namespaces (scenario.sh): install, timers, units, man page, run-time
# libraries, completion, upgrade and purge.
#
# The root (mmdebstrap, variant apt, plus systemd, man-db, bash-completion
# and the package's Depends) comes from the machine's own Debian mirrors and
# is cached as a tarball under $TARNWICK_PACKAGE_TEST_CACHE
# (/var/cache/tarnwick-package-test), keyed by that package list and the
# mirrors, and rebuilt after $TARNWICK_PACKAGE_TEST_CACHE_DAYS days (14).
set -euo pipefail

if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  echo "usage: $0 PACKAGE.deb" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "package-test: needs root (mmdebstrap, chroot, namespaces)" >&2
  exit 1
fi
deb=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
cache=${TARNWICK_PACKAGE_TEST_CACHE:-/var/cache/tarnwick-package-test}
export TARNWICK_ROOT_CACHE_DAYS=${TARNWICK_PACKAGE_TEST_CACHE_DAYS:-14}
started=$SECONDS

# pass and check_failed count the checks; run_scenario adds a scenario's.
source "$here/tally.sh"
passed=0
failed=0
step() { echo "package-test: $* ($((SECONDS - started)) s)"; }

work=$(mktemp -d /tmp/tarnwick-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

# --- On the host -------------------------------------------------------------
step "lintian $(basename "$deb")"
# Errors and warnings fail; pedantic and info tags are shown for the record.
if lintian --fail-on error,warning --display-info --pedantic --display-experimental \
     "$deb" >"$work/lintian.txt" 2>&1; then
  pass "lintian: no error or warning"
else
  check_failed "lintian"
fi
grep -v 'running with root privileges' "$work/lintian.txt" | sed 's/^/       /' || true

version=$(dpkg-deb -f "$deb" Version)
upstream=${version%%-*}
cmake_version=$(sed -n 's/^set(TARNWICK_VERSION "v\([^"]*\)".*/\1/p' "$top/CMakeLists.txt")
if [ "$upstream" = "$cmake_version" ]; then
  pass "package version $version matches the build's v$cmake_version"
else
  check_failed "package version $version (debian/changelog) differs from v$cmake_version (CMakeLists.txt)"
fi

dpkg-deb -x "$deb" "$work/content"
if zsh -n "$work/content/usr/share/zsh/vendor-completions/_tarnwick-cli" &&
   fish --no-execute "$work/content/usr/share/fish/vendor_completions.d/tarnwick-cli.fish"; then
  pass "zsh and fish completions parse"
else
  check_failed "zsh or fish completion does not parse"
fi

# --- The throw-away root -----------------------------------------------------
# The machine's own release, from its own Debian mirrors.
source "$top/scripts/lib/debian-mirrors.sh"
source "$top/scripts/lib/debian-root.sh"
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")

# What the test needs, and what the package depends on (first alternatives,
# versions dropped): a dependency missing from Depends is then missing here.
include=(systemd man-db bash-completion)
mapfile -t -O ${#include[@]} include < <(
  dpkg-deb -f "$deb" Pre-Depends Depends | sed -n 's/^[A-Za-z-]*: //p' | tr ',' '\n' |
  sed 's/^ *//; s/|.*//; s/[ (].*//; /^$/d' | sort -u)
step "the Debian $codename root: ${include[*]}"
tarball=$(debian_root_tarball "$cache" "$codename" "${include[@]}") || exit 1

step "install, upgrade and purge in the root"
run_scenario "$work" "the scenario" bash "$here/scenario.sh" "$deb" "$tarball" "$work" "$here"

step "done"
echo "package-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

#!/usr/bin/env bash
# rpm.sh ROOT CPU OUTDIR: the RPM package (RHEL, Rocky and Oracle Linux 8
# and 9, SUSE 15) of one CPU (x86_64 or aarch64), from ROOT, the files of
# the release's Debian package for it (artifacts.sh unpacks them). Writes
# OUTDIR/tarnwick-cli-<version>-1.<cpu>.rpm.
#
# The same executable, man page and completions as the .deb, at the RPM
# distributions' paths; the settings file is /etc/sysconfig/tarnwick-cli,
# and the units are filled from packaging/systemd with that path. Summary,
# description, licence and version come from debian/. rpmbuild runs as a
# plain packaging tool: everything it writes, its rpm database included, is
# under a directory of its own.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 ROOT CPU OUTDIR" >&2
  exit 2
fi
root=$(cd "$1" && pwd)
cpu=$2
out=$(mkdir -p "$3" && cd "$3" && pwd)
case $cpu in
  x86_64 | aarch64) ;;
  *) echo "rpm: no RPM package for $cpu" >&2; exit 2 ;;
esac
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/release/installed-files.sh"
sbin=/$pkg_sbin
defaults=/etc/sysconfig/tarnwick-cli

work=$(mktemp -d /tmp/tarnwick-rpm.XXXXXX)
trap 'rm -rf "$work"' EXIT
src=$work/SOURCES
mkdir -p "$src" "$work/recipe" "$work/tmp"

# --- The files ---------------------------------------------------------------
cp "$root/$pkg_sbin" "$src/"
cp "$root/$pkg_defaults" "$src/tarnwick-cli.sysconfig"
cp "$root/$pkg_bash_completion" "$src/tarnwick-cli.bash"
cp "$root/$pkg_zsh_completion" "$src/"
cp "$root/$pkg_fish_completion" "$src/"
cp "$top/packaging/rpm/tarnwick-cli.preset" "$top/debian/copyright" "$src/"
# The man page names the settings file.
gzip -dc "$root/$pkg_man" |
  sed "s|/$pkg_defaults|$defaults|g" | gzip -9n >"$src/tarnwick-cli.8.gz"
# The units from their templates, with the values CMake would fill in.
for t in "$top"/packaging/systemd/tarnwick-cli-*; do
  u=$src/$(basename "$t")
  sed -e "s|@TARNWICK_SBIN@|$sbin|g" -e "s|@TARNWICK_DEFAULTS_FILE@|$defaults|g" "$t" >"$u"
  if grep -n '@[A-Za-z_]*@' "$u" >&2; then
    echo "rpm: $(basename "$t") has a variable rpm.sh does not fill" >&2
    exit 1
  fi
done

# --- The recipe, from debian/ --------------------------------------------------
# Text taken into the recipe: a % would start a macro.
escape() { sed 's/%/%%/g'; }
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
upstream=${version%%-*}
description() {
  awk '/^Description:/ { on = 1; next } on && /^ / { print; next } { on = 0 }' "$top/debian/control" |
    sed 's/^ //; s/^\.$//' | sed "s|/$pkg_defaults|$defaults|g" | escape
}
# Debian's synopsis starts in lower case, an RPM summary capitalised.
summary=$(sed -n 's/^Description: *//p' "$top/debian/control" | sed 's/^./\u&/' | escape)
packager=$(sed -n 's/^Maintainer: *//p' "$top/debian/control" | head -n 1 | escape)
license=$(awk '/^Files: \*$/ { on = 1; next } on && /^License:/ { sub(/^License: */, ""); print; exit }' \
  "$top/debian/copyright")
homepage=$(sed -n 's/^Homepage: *//p' "$top/debian/control" | head -n 1)
description >"$work/description"
# Every entry of debian/changelog, newest first, as rpm writes them.
# rpm's dates: "Sat Jan 02 2027".
rpm_dates() {
  local line
  while IFS= read -r line; do
    case $line in
      Date:*) echo "Date: $(LC_ALL=C date -u -d "${line#Date:}" '+%a %b %d %Y')" ;;
      *) printf '%s\n' "$line" ;;
    esac
  done
}
dpkg-parsechangelog -l "$top/debian/changelog" --all --format rfc822 | rpm_dates |
  awk -f "$top/scripts/release/rpm-changelog.awk" | escape >"$work/changelog"
# Values put in by sed: its own special characters quoted.
q() { printf '%s' "$1" | sed 's/[&|\\]/\\&/g'; }
sed -e "s|@VERSION@|$(q "$upstream")|" -e "s|@SUMMARY@|$(q "$summary")|" \
    -e "s|@LICENSE@|$(q "$license")|" -e "s|@PACKAGER@|$(q "$packager")|" \
    -e "${homepage:+s|^@URL@\$|URL:            $(q "$homepage")|}" -e '/^@URL@$/d' \
    -e "/^@DESCRIPTION@\$/{r $work/description" -e 'd}' \
    -e "/^@CHANGELOG@\$/{r $work/changelog" -e 'd}' \
    "$top/packaging/rpm/tarnwick-cli.rpm.in" >"$work/recipe/tarnwick-cli"

# --- rpmbuild ------------------------------------------------------------------
# Reproducible: the times are the executable's, the build host fixed.
mtime=$(stat -c %Y "$root/$pkg_sbin")
rm -f "$out/tarnwick-cli-$upstream-1.$cpu.rpm"
SOURCE_DATE_EPOCH=$mtime rpmbuild -bb --quiet --target "$cpu-linux" \
  --define "_topdir $work" --define "_tmppath $work/tmp" --define "_rpmdir $out" \
  --define "_dbpath $work/db" \
  --define '_build_name_fmt %{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}.rpm' \
  --define 'use_source_date_epoch_as_buildtime 1' --define 'clamp_mtime_to_source_date_epoch 1' \
  --define '_buildhost tarnwick-release' \
  "$work/recipe/tarnwick-cli" >"$work/rpmbuild.log" 2>&1 || {
  cat "$work/rpmbuild.log" >&2
  echo "rpm: rpmbuild failed for $cpu" >&2
  exit 1
}
echo "rpm: $out/tarnwick-cli-$upstream-1.$cpu.rpm"

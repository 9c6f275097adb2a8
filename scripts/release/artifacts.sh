#!/usr/bin/env bash
# artifacts.sh DIST STAGE: from the Debian packages build.sh left in DIST,
# the other artifacts of a release, and SHA256SUMS over all of them.
#
# - tarnwick-cli-<version>-<cpu>.tar.gz per architecture: the executable,
#   the man page, the completions, the systemd units, the settings file and
#   a crontab for systems without systemd;
# - tarnwick-cli-<version>-1.<cpu>.rpm for x86_64 and aarch64 (rpm.sh);
#
# STAGE/<cpu>/ keeps each package's files unpacked (STAGE/<cpu>/root) and
# the tarball's tree, for the tests.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 DIST STAGE" >&2
  exit 2
fi
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/release/installed-files.sh"
dist=$(cd "$1" && pwd)
stage=$(mkdir -p "$2" && cd "$2" && pwd)

# The CPU names the rest of the world uses for Debian's architectures.
cpu_of() {
  case $1 in
    amd64) echo x86_64 ;;
    arm64) echo aarch64 ;;
    armhf) echo armv7 ;;
    *) echo "$1" ;;
  esac
}

rm -f "$dist"/*.tar.gz "$dist"/*.rpm "$dist/SHA256SUMS"
shopt -s nullglob
debs=("$dist"/tarnwick-cli_*.deb)
if [ ${#debs[@]} -eq 0 ]; then
  echo "artifacts: no package in $dist" >&2
  exit 1
fi
for deb in "${debs[@]}"; do
  arch=$(dpkg-deb -f "$deb" Architecture)
  version=$(dpkg-deb -f "$deb" Version)
  upstream=${version%%-*}
  cpu=$(cpu_of "$arch")
  rm -rf "${stage:?}/$cpu"
  mkdir -p "$stage/$cpu"
  dpkg-deb -x "$deb" "$stage/$cpu/root"
  r=$stage/$cpu/root
  name=tarnwick-cli-$upstream-$cpu
  t=$stage/$cpu/$name
  mkdir -p "$t/completions" "$t/systemd"
  cp "$r/$pkg_sbin" "$t/"
  gzip -dc "$r/$pkg_man" >"$t/tarnwick-cli.8"
  cp "$r/$pkg_bash_completion" "$t/completions/tarnwick-cli.bash"
  cp "$r/$pkg_zsh_completion" "$t/completions/_tarnwick-cli"
  cp "$r/$pkg_fish_completion" "$t/completions/"
  cp "$r"/lib/systemd/system/tarnwick-cli-* "$t/systemd/"
  cp "$r/$pkg_defaults" "$t/tarnwick-cli.default"
  cp "$top/packaging/tarnwick-cli.crontab" "$t/tarnwick-cli.crontab"
  # Reproducible: fixed owner, order and times.
  mtime=$(stat -c %Y "$r/$pkg_sbin")
  tar -C "$stage/$cpu" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$mtime" \
    -cf - "$name" | gzip -9n >"$dist/$name.tar.gz"
  case $cpu in
    x86_64 | aarch64) bash "$top/scripts/release/rpm.sh" "$r" "$cpu" "$dist" ;;
  esac
done

(cd "$dist" && sha256sum -- *.deb *.tar.gz *.rpm >SHA256SUMS)
echo "artifacts: $(cd "$dist" && ls -- *.deb *.tar.gz *.rpm | tr '\n' ' ')"

#!/usr/bin/env bash
# build-deb.sh OUTDIR: builds the Debian package from this working tree.
#
# dpkg-buildpackage writes its results beside the source tree and its build
# directory inside it, so it works on a copy: OUTDIR/src, with the build
# directory obj-* kept between runs. A file whose content differs from the
# previous copy is written afresh (its time is now), unchanged files keep
# theirs, so a second build recompiles exactly what changed, whatever the
# times in the work tree say. The .deb lands in OUTDIR and its path is
# written to OUTDIR/deb-path.
#
# DEB_BUILD_OPTIONS is passed through; unset, it is "nocheck parallel=N"
# (`make test` has run the unit tests already).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
src=$out/src

stage=$out/stage
rm -rf "$stage"
mkdir -p "$src" "$stage"
cd "$top"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked and new files, as .gitignore sees them; files deleted in the work
  # tree are skipped.
  git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$stage" -xf -
else
  tar --exclude=./build\* --exclude=./out -cf - . | tar -C "$stage" -xf -
fi
# Whatever the previous build left beside obj-*, and what is gone from the
# tree, goes.
(cd "$src" && find . -mindepth 1 -path './obj-*' -prune -o -print0) |
  while IFS= read -r -d '' f; do
    [ -e "$stage/$f" ] || [ -L "$stage/$f" ] || rm -rf "${src:?}/$f"
  done
# A link, another content or another executable bit.
differs() {
  local a=$stage/$1 b=$src/$1
  [ -L "$a" ] && return 0
  if [ -x "$a" ]; then [ -x "$b" ] || return 0; else [ ! -x "$b" ] || return 0; fi
  ! cmp -s "$a" "$b"
}
(cd "$stage" && find . ! -type d -print0) |
  while IFS= read -r -d '' f; do
    if differs "$f"; then
      mkdir -p "$(dirname "$src/$f")"
      rm -rf "${src:?}/$f"
      mv "$stage/$f" "$src/$f"
      touch -h "$src/$f"
    fi
  done
rm -rf "$stage"

export DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS-"nocheck parallel=$(nproc)"}
cd "$src"
# The compiler flags are fixed when CMake first configures the build
# directory: a change of debian/rules, the build options or the toolchain's
# defaults starts it afresh.
stamp=$( (cat debian/rules debian/control; echo "$DEB_BUILD_OPTIONS"; dpkg-buildflags) | sha256sum)
if [ "$(cat "$out/obj-stamp" 2>/dev/null)" != "$stamp" ]; then
  rm -rf "$src"/obj-*
fi
version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb=$out/tarnwick-cli_${version}_${arch}.deb
rm -f "$deb"
echo "build-deb: building tarnwick-cli $version (DEB_BUILD_OPTIONS=$DEB_BUILD_OPTIONS)"
# -nc keeps the build directory of the previous run.
if ! dpkg-buildpackage -b -nc -us -uc >"$out/build.log" 2>&1; then
  tail -n 40 "$out/build.log" >&2
  echo "build-deb: dpkg-buildpackage failed; the whole log is in $out/build.log" >&2
  exit 1
fi
echo "$stamp" >"$out/obj-stamp"
echo "$deb" >"$out/deb-path"
echo "build-deb: $deb"

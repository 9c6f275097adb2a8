# rpm_family_root CACHE PM: prints the path of an unpacked Debian root with
# a real RPM package manager, PM dnf (with dnf-plugins-core, which Debian
# declares to break zypper, and createrepo-c) or zypper (with createrepo-c),
# plus python3 and ca-certificates. The tarball comes from debian_root_tarball
# (debian-root.sh, sourced with debian-mirrors.sh beforehand), kept in
# CACHE/PM; beside it the tree is unpacked once, so that users lay an
# overlay over it instead of unpacking 350 MB each time. One caller at a
# time makes a root (a lock in CACHE/PM).
rpm_family_root() {
  local cache=$1/$2 pm=$2 include tarball tree old lock
  case $pm in
    dnf) include=(dnf dnf-plugins-core rpm createrepo-c python3 ca-certificates) ;;
    zypper) include=(zypper rpm createrepo-c python3 ca-certificates) ;;
    *) echo "rpm-roots: no package manager $pm" >&2; return 1 ;;
  esac
  mkdir -p "$cache"
  exec {lock}>"$cache/.lock"
  flock "$lock"
  # A directory for each: debian_root_tarball drops the roots of the same
  # release made with other packages.
  if ! tarball=$(debian_root_tarball "$cache" bookworm "${include[@]}"); then
    exec {lock}>&-
    return 1
  fi
  # Named by the tarball's time: a tree in use as the lower layer of some
  # overlay is never unpacked again in place, and a new tarball gets a new
  # tree.
  tree=${tarball%.tar}-$(stat -c %Y "$tarball").tree
  if [ ! -d "$tree" ]; then
    rm -rf "$tree.tmp"
    mkdir "$tree.tmp"
    tar -C "$tree.tmp" --numeric-owner -xf "$tarball"
    mv "$tree.tmp" "$tree"
  fi
  for old in "$cache"/root-*.tree; do
    [ "$old" = "$tree" ] || rm -rf "$old"
  done
  exec {lock}>&-
  echo "$tree"
}

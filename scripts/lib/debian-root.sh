# debian_root_tarball CACHE CODENAME PACKAGE...: prints the path of a tarball
# of a Debian CODENAME root (mmdebstrap, variant apt, plus PACKAGEs), from
# the machine's own Debian mirrors (debian-mirrors.sh). It is kept in CACHE,
# keyed by release, architecture, mirrors and packages, and made afresh
# after $TARNWICK_ROOT_CACHE_DAYS days (14), when older roots of CACHE go.
# Progress goes to standard error; mmdebstrap's output, on failure only.
debian_root_tarball() {
  local cache=$1 codename=$2
  shift 2
  local arch key tarball max_days=${TARNWICK_ROOT_CACHE_DAYS:-14} mirrors log
  arch=$(dpkg --print-architecture)
  mapfile -t mirrors < <(debian_mirrors "$codename")
  if [ ${#mirrors[@]} -eq 0 ]; then
    echo "debian-root: no Debian mirror in /etc/apt/sources.list*" >&2
    return 1
  fi
  key=$(printf '%s\n' "v1 $codename $arch" "${mirrors[@]}" "$@" | sha256sum | cut -c1-16)
  tarball=$cache/root-$key.tar
  if [ -f "$tarball" ] && [ -z "$(find "$tarball" -mtime +"$max_days")" ]; then
    echo "debian-root: Debian $codename root from the cache ($tarball)" >&2
    echo "$tarball"
    return 0
  fi
  echo "debian-root: building a Debian $codename root with mmdebstrap: $*" >&2
  mkdir -p "$cache"
  log=$(mktemp /tmp/tarnwick-mmdebstrap.XXXXXX.log)
  # mmdebstrap mounts /proc and /dev inside the new root: in a mount
  # namespace of its own, on a tmpfs, so nothing outlives a failure.
  if ! unshare --mount --pid --fork --kill-child -- bash -c '
      set -e
      mount --make-rprivate /
      dir=$(mktemp -d /tmp/tarnwick-mmdebstrap.XXXXXX)
      mount -t tmpfs -o size=4g,mode=0755 tarnwick-mmdebstrap "$dir"
      tarball=$1 codename=$2 include=$3
      shift 3
      mmdebstrap --mode=root --variant=apt --include="$include" \
        --aptopt="Acquire::Retries \"3\"" "$codename" "$dir/root" "$@"
      tar -C "$dir/root" --numeric-owner -cf "$tarball.tmp" .
      umount "$dir"
      rmdir "$dir"
    ' mmdebstrap "$tarball" "$codename" "$(IFS=,; echo "$*")" "${mirrors[@]}" >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "debian-root: mmdebstrap failed" >&2
    rm -f "$tarball.tmp" "$log"
    return 1
  fi
  rm -f "$log"
  mv "$tarball.tmp" "$tarball"
  # Roots of the same release made with another key are stale.
  local old
  for old in "$cache"/root-*.tar; do
    [ "$old" = "$tarball" ] || [ "$(cat "$old.codename" 2>/dev/null)" != "$codename" ] || rm -f "$old" "$old.codename"
  done
  echo "$codename" >"$tarball.codename"
  echo "$tarball"
}

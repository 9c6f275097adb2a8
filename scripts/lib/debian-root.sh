# debian_root [-d] [-a ARCHES] [-s] [-c NAME] [-l LOG] CACHE CODENAME PACKAGE...:
# prints the path of a Debian CODENAME root (mmdebstrap, variant apt, plus
# PACKAGEs) from the machine's own Debian mirrors (debian-mirrors.sh). It is
# kept in CACHE, keyed by release, architecture, mirrors and packages, and
# made afresh after $TARNWICK_ROOT_CACHE_DAYS days (14), when the older
# roots of the same release in CACHE go.
#
#   -d        a directory CACHE/root-KEY (marked by its .made) instead of a
#             tarball CACHE/root-KEY.tar
#   -a ARCHES more architectures (comma-separated, the machine's among them);
#             the packages then name theirs, and the key names no
#             architecture of its own
#   -s        source packages too: the root's sources.list gets a deb-src
#             line beside each mirror
#   -c NAME   CACHE/NAME-KEY belongs to the root (what was built in it): it
#             goes when the root is made afresh and when the root goes
#   -l LOG    mmdebstrap's output goes to LOG and stays there; otherwise it
#             is shown on failure only
#
# Progress goes to standard error.
debian_root() {
  local dir=0 arches='' sources=0 companion='' log='' keep_log=0 opt OPTIND=1
  while getopts "da:sc:l:" opt; do
    case $opt in
      d) dir=1 ;;
      a) arches=$OPTARG ;;
      s) sources=1 ;;
      c) companion=$OPTARG ;;
      l) log=$OPTARG keep_log=1 ;;
      *) return 2 ;;
    esac
  done
  shift $((OPTIND - 1))
  local cache=$1 codename=$2
  shift 2
  local head key root made max_days=${TARNWICK_ROOT_CACHE_DAYS:-14} mirrors args=() form=() old old_key
  mapfile -t mirrors < <(debian_mirrors "$codename")
  if [ ${#mirrors[@]} -eq 0 ]; then
    echo "debian-root: no Debian mirror in /etc/apt/sources.list*" >&2
    return 1
  fi
  head="v1 $codename"
  [ -n "$arches" ] || head+=" $(dpkg --print-architecture)"
  key=$(printf '%s\n' "$head" "${mirrors[@]}" "$@" | sha256sum | cut -c1-16)
  if [ "$dir" = 1 ]; then
    root=$cache/root-$key made=$root/.made
  else
    root=$cache/root-$key.tar made=$root
  fi
  if [ -e "$made" ] && [ -z "$(find "$made" -mtime +"$max_days")" ]; then
    echo "debian-root: Debian $codename root from the cache ($root)" >&2
    echo "$root"
    return 0
  fi
  echo "debian-root: building a Debian $codename root with mmdebstrap: $*" >&2
  mkdir -p "$cache"
  [ -n "$log" ] || log=$(mktemp /tmp/tarnwick-mmdebstrap.XXXXXX.log)
  [ -z "$arches" ] || args+=(--architectures="$arches")
  if [ "$sources" = 1 ]; then
    { printf '%s\n' "${mirrors[@]}"; printf '%s\n' "${mirrors[@]}" | sed 's/^deb /deb-src /'; } \
      >"$log.sources.list"
    args+=(--customize-hook="upload $log.sources.list /etc/apt/sources.list")
  fi
  [ "$dir" = 1 ] || form=(-t)
  rm -rf "$root.tmp"
  if ! unshare --mount --pid --fork --kill-child -- \
      bash "${BASH_SOURCE[0]%/*}/mmdebstrap-root.sh" "${form[@]}" "$root.tmp" \
        "$codename" "$(IFS=,; echo "$*")" "${args[@]}" -- "${mirrors[@]}" >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    if [ "$keep_log" = 1 ]; then
      echo "debian-root: mmdebstrap failed; the whole log is in $log" >&2
    else
      echo "debian-root: mmdebstrap failed" >&2
      rm -f "$log"
    fi
    rm -rf "$root.tmp" "$log.sources.list"
    return 1
  fi
  rm -f "$log.sources.list"
  [ "$keep_log" = 1 ] || rm -f "$log"
  rm -rf "$root" ${companion:+"$cache/$companion-$key"}
  mv "$root.tmp" "$root"
  # Roots of the same release made with another key are stale, and so is
  # what was built in them.
  for old in "$cache"/root-*; do
    [ "$old" != "$root" ] && [ "$(debian_root_codename "$old")" = "$codename" ] || continue
    old_key=${old##*/root-}
    rm -rf "$old" "$old.codename" ${companion:+"$cache/$companion-${old_key%.tar}"}
  done
  [ "$dir" = 1 ] || echo "$codename" >"$root.codename"
  echo "$root"
}

# debian_root_codename PATH: the release of a root debian_root made: a
# directory's from its os-release, a tarball's from the file beside it;
# nothing for anything else.
debian_root_codename() {
  if [ -e "$1/.made" ]; then
    sed -n 's/^VERSION_CODENAME=//p' "$1/etc/os-release"
  elif [ "${1%.tar}" != "$1" ]; then
    cat "$1.codename" 2>/dev/null || true
  fi
}

# debian_root_tarball CACHE CODENAME PACKAGE...: debian_root's tarball form.
debian_root_tarball() {
  debian_root "$@"
}

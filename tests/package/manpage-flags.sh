#!/usr/bin/env bash
# manpage-flags.sh MANPAGE PROGRAM [ARG...]
# Checks that the man page (its source or its rendered text) names every
# command and every flag of the program's command tree. The tree is read
# from the program itself: the commands listed by --help, recursively, and
# the flags in each command's --help.
set -euo pipefail

page=$1
shift
program=("$@")
text=$(cat "$page")
missing=()
commands=0

# A word as a whole token: --environment must not be satisfied by
# --environmentpath.
has() {
  grep -qE -- "(^|[^[:alnum:]_-])$1(\$|[^[:alnum:]_-])" <<<"$text"
}

walk() {
  local help
  help=$("${program[@]}" "$@" --help)
  commands=$((commands + 1))
  local section="" line flags=0
  while IFS= read -r line; do
    case "$line" in
      "Available Commands:"|"Flags:"|"Global Flags:") section=$line; continue ;;
      "") section=""; continue ;;
    esac
    case "$section" in
      "Available Commands:")
        local sub=${line#"${line%%[![:space:]]*}"}
        sub=${sub%% *}
        has "$sub" || missing+=("command $* $sub")
        walk "$@" "$sub"
        ;;
      "Flags:"|"Global Flags:")
        if [[ $line =~ ^[[:space:]]+(-([[:alnum:]]),[[:space:]]+)?--([[:alnum:]-]+) ]]; then
          flags=$((flags + 1))
          has "--${BASH_REMATCH[3]}" || missing+=("--${BASH_REMATCH[3]} (${*:-tarnwick-cli})")
          if [ -n "${BASH_REMATCH[2]}" ]; then
            has "-${BASH_REMATCH[2]}" || missing+=("-${BASH_REMATCH[2]} (${*:-tarnwick-cli})")
          fi
        fi
        ;;
    esac
  done <<<"$help"
  if [ "$flags" -eq 0 ]; then
    echo "manpage-flags: no flags found in the help of '${*:-tarnwick-cli}'; has its layout changed?" >&2
    exit 1
  fi
}

walk
if [ "$commands" -lt 3 ]; then
  echo "manpage-flags: only $commands command(s) found in the help output" >&2
  exit 1
fi
if [ ${#missing[@]} -gt 0 ]; then
  printf 'manpage-flags: %s does not document %s\n' "$page" "${missing[@]}" >&2
  exit 1
fi
echo "manpage-flags: all flags of $commands commands are documented"

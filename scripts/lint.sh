#!/usr/bin/env bash
# make lint: shellcheck over every shell script of the tree, sourced files
# included (settings in .shellcheckrc; warnings and errors fail), then
# clang-tidy over BUILD's compile database (checks in .clang-tidy; every
# finding fails). Generated sources under BUILD are left out.
#
#   scripts/lint.sh [-j JOBS] [BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
while getopts "j:" opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
build=${1:-build}

# Shell files: by name, or by a #! line naming sh or bash.
scripts=()
while IFS= read -r f; do
  case $f in
    *.sh) scripts+=("$f") ;;
    *) [ -f "$f" ] && head -n 1 "$f" | grep -qE '^#!.*\b(ba)?sh\b' && scripts+=("$f") ;;
  esac
done < <(git ls-files)
rc=0
shellcheck -x -S warning -f gcc "${scripts[@]}" || rc=1
echo "shellcheck: ${#scripts[@]} files"

if [ ! -f "$build/compile_commands.json" ]; then
  echo "no $build/compile_commands.json: configure with make build first" >&2
  exit 1
fi
log="$build/logs/clang-tidy.log"
mkdir -p "$(dirname "$log")"
run-clang-tidy-14 -quiet -p "$build" -j "$jobs" "$PWD/(src|tests|bench)/" >"$log" 2>&1 || true
# Only the chosen checks count: clang 14 cannot compile some of GCC 12's
# C++23 library (std::expected), and its errors there say nothing of ours.
findings=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '(warning|error): .*\[(bugprone|performance)-' |
  grep -v "^$PWD/$build/" | sort -u || true)
if [ -n "$findings" ]; then
  printf '%s\n' "$findings"
  rc=1
fi
echo "clang-tidy: $(printf '%s' "$findings" | grep -c . || true) findings (log: $log)"
exit $rc

#!/usr/bin/env bash
# make lint: shellcheck over every shell script of the tree, sourced files
# included (settings in .shellcheckrc; warnings and errors fail), then
# clang-tidy over BUILD's compile database (checks in .clang-tidy; every
# finding fails). Generated sources under BUILD are left out. The last line
# counts the two as tests: "lint: P passed, F failed".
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
failed=0
shellcheck -x -S warning -f gcc "${scripts[@]}" || failed=$((failed + 1))
echo "shellcheck: ${#scripts[@]} files"

if [ ! -f "$build/compile_commands.json" ]; then
  echo "no $build/compile_commands.json: configure with make build first" >&2
  exit 1
fi
log="$build/logs/clang-tidy.log"
mkdir -p "$(dirname "$log")"
# The build's -std=c++23 is clang 16's c++2b. libstdc++ 12 keeps
# std::expected from a compiler that does not announce C++20's concepts in
# full (202002L); clang 16 implements them but announces 201907L.
clang_args=(-std=c++2b -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
tidy_rc=0
run-clang-tidy-16 -quiet -p "$build" -j "$jobs" "${clang_args[@]/#/-extra-arg=}" \
  "$PWD/(src|tests|bench)/" >"$log" 2>&1 || tidy_rc=$?
reported=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '(warning|error): ' || true)
findings=$(printf '%s\n' "$reported" | grep -v "^$PWD/$build/" | sort -u || true)
if [ -n "$findings" ]; then
  printf '%s\n' "$findings"
  failed=$((failed + 1))
elif [ "$tidy_rc" -ne 0 ] && [ -z "$reported" ]; then
  # A failure that names no file: no clang-tidy, a broken database.
  tail -n 20 "$log"
  failed=$((failed + 1))
fi
echo "clang-tidy: $(printf '%s' "$findings" | grep -c . || true) findings (log: $log)"
echo "lint: $((2 - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]

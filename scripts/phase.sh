#!/usr/bin/env bash
# The steps of the set-up commands (make demo, make test, make sanitize,
# .ci/run), each shown as one line with its result and duration. A step's
# whole output goes to LOGDIR/<name>.log; a failing step shows that path and
# the log's last 40 lines, so nothing needs re-running to see why. V=1 or
# VERBOSE=1 shows every step's output as it comes, as well as logging it.
#
#   phase.sh [-l LOGDIR] run NAME TITLE -- COMMAND...
#   phase.sh [-l LOGDIR] build NAME TITLE -- COMMAND...  progress from CMake's "[ NN%]" lines
#   phase.sh [-l LOGDIR] suite NAME TITLE -- COMMAND...  a test suite; its counts are kept
#   phase.sh [-l LOGDIR] reset                           forgets the suites' counts
#   phase.sh [-l LOGDIR] summary SUITE...                table; last line "N passed, M failed"
#   phase.sh [-l LOGDIR] status SUITE...                 the summary's exit status, silently
#   phase.sh counts LOG                                  "P F S" from a runner's log
#
# A test runner ends its output with "NAME: P passed, F failed[, S skipped]";
# the last such line of a suite's log gives its counts. A suite that fails
# without one, or that did not run, counts as one failure.
#
# While a step runs: on a terminal one updating line (elapsed time, build
# percentage, tests done); otherwise a line at each tenth of a build (at most
# every 5 s) and one after a quiet minute, then two, four...

phase_logs=${phase_logs:-build/logs}
phase_tail=40
phase_quiet=60

phase_verbose() {
  [[ ${V:-} && ${V:-} != 0 ]] || [[ ${VERBOSE:-} && ${VERBOSE:-} != 0 ]]
}

# Tenths of a second since the epoch.
phase_now() {
  local us=${EPOCHREALTIME//[!0-9]/}
  echo $((us / 100000))
}

# A duration given in tenths of a second: "4.2 s", "12m05s".
phase_duration() {
  local ds=$1
  if ((ds < 600)); then
    printf '%d.%d s' $((ds / 10)) $((ds % 10))
  else
    printf '%dm%02ds' $((ds / 600)) $((ds / 10 % 60))
  fi
}

# "P F S" from the last count line of a runner's output, or nothing.
phase_counts() {
  sed -nE 's/^[a-z][a-z-]*: ([0-9]+) passed, ([0-9]+) failed(, ([0-9]+) skipped)?.*/\1 \2 \4/p' "$1" 2>/dev/null |
    tail -n 1 | awk 'NF { print $1, $2, ($3 == "" ? 0 : $3) }'
}

# What a running step has done so far, from its log.
phase_progress() {
  local kind=$1 log=$2 p
  case $kind in
    build)
      p=$(grep -aoE '^\[ *[0-9]+%\]' "$log" 2>/dev/null | tail -n 1 | tr -dc '0-9')
      [ -n "$p" ] && echo "$p%"
      ;;
    suite)
      # ctest's "  12/412 Test  #7: ..." lines, or the system tests' PASS/FAIL lines.
      p=$(grep -aoE '^ *[0-9]+/[0-9]+ Test +#' "$log" 2>/dev/null | tail -n 1 | awk '{ print $1 }')
      if [ -z "$p" ]; then
        p=$(grep -acE '^(PASS|FAIL) ' "$log" 2>/dev/null)
        [ "${p:-0}" -gt 0 ] && p="$p done" || p=
      fi
      [ -n "$p" ] && echo "$p"
      ;;
  esac
}

# phase_line TITLE RESULT [NOTE]
phase_line() {
  printf '%-36s %-7s %s\n' "$1" "$2" "${3:-}"
}

# phase_watch KIND TITLE LOG START: the progress of a running step, until
# killed or its shell is gone.
phase_watch() {
  local kind=$1 title=$2 log=$3 start=$4 parent=$$
  local tty=0 last_print=$start last_tenth=0 quiet=$phase_quiet now p
  trap 'exit 0' TERM
  [ -t 1 ] && tty=1
  while kill -0 "$parent" 2>/dev/null; do
    # A trap ends wait at once, not sleep: the step's end is not delayed.
    sleep 0.5 &
    wait $!
    now=$(phase_now)
    p=$(phase_progress "$kind" "$log")
    if [ $tty = 1 ]; then
      printf '\r\033[K%-36s %-7s %8s' "$title" "${p:-running}" "$(phase_duration $((now - start)))"
    elif [ "$kind" = build ] && [ -n "$p" ] && ((${p%\%} / 10 > last_tenth && now - last_print >= 50)); then
      last_tenth=$((${p%\%} / 10))
      phase_line "$title" "$p" "$(printf '%8s' "$(phase_duration $((now - start)))")"
      last_print=$now
    elif ((now - last_print >= quiet * 10)); then
      phase_line "$title" "${p:-running}" "$(printf '%8s' "$(phase_duration $((now - start)))")"
      last_print=$now
      # Each quiet spell twice as long as the last: a long step adds few lines.
      quiet=$((quiet * 2))
    fi
  done
}

# phase_step KIND NAME TITLE COMMAND...
phase_step() {
  local kind=$1 name=$2 title=$3
  shift 3
  mkdir -p "$phase_logs" || return 1
  local log="$phase_logs/$name.log" start end rc
  start=$(phase_now)
  if phase_verbose; then
    echo "==> $title (log: $log)"
    "$@" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    end=$(phase_now)
  else
    # The command runs in the foreground (an interrupt reaches it); a
    # watcher beside it shows the progress.
    phase_watch "$kind" "$title" "$log" "$start" &
    local watcher=$!
    "$@" </dev/null >"$log" 2>&1
    rc=$?
    end=$(phase_now)
    kill "$watcher" 2>/dev/null
    wait "$watcher" 2>/dev/null
    [ -t 1 ] && printf '\r\033[K'
  fi
  local secs=$((end - start)) counts="" p=0 f=0 s=0 note=""
  if [ "$kind" = suite ]; then
    counts=$(phase_counts "$log")
    if [ -n "$counts" ]; then
      read -r p f s <<<"$counts"
    fi
    if [ $rc -ne 0 ] && [ "$f" -eq 0 ]; then
      f=1
    fi
    note="$p passed, $f failed"
    [ "$s" -gt 0 ] && note+=", $s skipped"
    [ -n "$counts" ] || note+=" (no count from the runner)"
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$p" "$f" "$s" "$secs" "$rc" >>"$phase_logs/results"
  fi
  if [ $rc -eq 0 ]; then
    phase_line "$title" ok "$(printf '%8s' "$(phase_duration "$secs")")${note:+  $note}"
    return 0
  fi
  phase_line "$title" FAILED "$(printf '%8s' "$(phase_duration "$secs")")  ${note:+$note; }status $rc"
  if ! phase_verbose; then
    # What failed by name (ctest's, the runners' FAIL lines), then the tail.
    local named
    named=$(grep -aE '^[[:space:]]*([0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception|Not Run)\)|FAIL )' "$log" |
      sed -E 's/^[[:space:]]*//; s/  # GetParam\(\).*\(/ (/' | cut -c1-150 | head -n 20)
    if [ -n "$named" ]; then
      echo "  failed:"
      sed 's/^/    /' <<<"$named"
    fi
    echo "  log: $log; its last $phase_tail lines:"
    tail -n "$phase_tail" "$log" | sed 's/^/  | /'
  fi
  return $rc
}

phase_reset() {
  mkdir -p "$phase_logs" && : >"$phase_logs/results"
}

# phase_summary QUIET SUITE...: the table of the suites' latest results.
phase_summary() {
  local quiet=$1
  shift
  local total_p=0 total_f=0 row name p f s secs rc
  [ "$quiet" = 1 ] || printf '\n%-18s %7s %7s %8s %10s\n' suite passed failed skipped time
  for name in "$@"; do
    row=$(awk -F'\t' -v n="$name" '$1 == n' "$phase_logs/results" 2>/dev/null | tail -n 1)
    if [ -z "$row" ]; then
      total_f=$((total_f + 1))
      [ "$quiet" = 1 ] || printf '%-18s %7s %7s %8s %10s\n' "$name" - 1 - "did not run"
      continue
    fi
    IFS=$'\t' read -r _ p f s secs rc <<<"$row"
    total_p=$((total_p + p))
    total_f=$((total_f + f))
    [ "$quiet" = 1 ] || printf '%-18s %7s %7s %8s %10s\n' "$name" "$p" "$f" "$s" "$(phase_duration "$secs")"
  done
  [ "$quiet" = 1 ] || echo "$total_p passed, $total_f failed"
  [ "$total_f" -eq 0 ]
}

phase_main() {
  while getopts "l:" opt; do
    case $opt in
      l) phase_logs=$OPTARG ;;
      *) return 2 ;;
    esac
  done
  shift $((OPTIND - 1))
  local cmd=${1:-}
  shift || true
  case $cmd in
    run | build | suite)
      if [ $# -lt 4 ] || [ "$3" != -- ]; then
        echo "usage: phase.sh [-l LOGDIR] $cmd NAME TITLE -- COMMAND..." >&2
        return 2
      fi
      local name=$1 title=$2
      shift 3
      phase_step "$cmd" "$name" "$title" "$@"
      ;;
    reset) phase_reset ;;
    summary) phase_summary 0 "$@" ;;
    status) phase_summary 1 "$@" ;;
    counts) phase_counts "$1" ;;
    *)
      echo "usage: phase.sh [-l LOGDIR] run|build|suite|reset|summary|status|counts ..." >&2
      return 2
      ;;
  esac
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -uo pipefail
  phase_main "$@"
fi

#!/usr/bin/env bash
# Stand-in for a package tool, uname or reboot. Appends one line to
# $FAKE_LOG ("name args... | DEBIAN_FRONTEND=value"), prints a marker line,
# then acts as $FAKE_DIR/<name args>.rc says: a file with an exit code, or
# the word "shutdown" (exits 0, then a moment later ends the process that
# started it, as a real shutdown would). $FAKE_DIR/<name>.out holds output
# to print.
name=$(basename "$0")
line="$name $*"
echo "$line | DEBIAN_FRONTEND=${DEBIAN_FRONTEND-unset}" >> "$FAKE_LOG"
echo "output of $line"
if [ -f "$FAKE_DIR/$name.out" ]; then cat "$FAKE_DIR/$name.out"; fi
rc_file="$FAKE_DIR/$line.rc"
if [ -f "$rc_file" ]; then
  action=$(cat "$rc_file")
  if [ "$action" = shutdown ]; then
    target=$PPID
    (sleep 1; kill -TERM "$target") </dev/null >/dev/null 2>&1 &
    exit 0
  fi
  exit "$action"
fi
exit 0

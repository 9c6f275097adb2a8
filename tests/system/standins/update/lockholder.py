#!/usr/bin/python3
"""Holds the dpkg frontend lock the way apt and dpkg take it (an fcntl write
lock on the whole file), as the distribution's daily job does when a nightly
update starts.

    lockholder.py LOCK READY TRAIL_DIR PACKAGE MAX WATCH REGEX

Takes LOCK and writes READY. Keeps the lock until a line of the file WATCH
matches REGEX (the waiting program has said that it waits), at most MAX
seconds; then appends "lock holder: releasing the dpkg lock, PACKAGE VERSION
STATUS" to the trail and lets go.
"""
import fcntl
import os
import re
import subprocess
import sys
import time


def seen(path, pattern):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return any(pattern.search(line) for line in f)
    except FileNotFoundError:
        return False


def main(argv):
    lock, ready, trail_dir, package, most, watch, regex = argv[1:8]
    pattern = re.compile(regex)
    fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o640)
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    with open(ready, "w") as f:
        f.write(str(os.getpid()))
    end = time.monotonic() + float(most)
    while time.monotonic() < end and not seen(watch, pattern):
        time.sleep(0.1)
    state = subprocess.run(
        ["dpkg-query", "-W", "-f=${Version} ${db:Status-Abbrev}", package],
        capture_output=True, text=True, check=False).stdout.strip()
    subprocess.run(["/usr/bin/python3", os.path.join(trail_dir, "trail.py"), trail_dir, "add",
                    f"lock holder: releasing the dpkg lock, {package} {state}"], check=True)
    os.close(fd)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/python3
"""Holds the dpkg frontend lock the way apt and dpkg take it (an fcntl write
lock on the whole file), as the distribution's daily job does when a nightly
update starts.

    lockholder.py LOCK UNTIL GRACE MAX READY TRAIL_DIR PACKAGE

Takes LOCK, writes READY, keeps the lock until the file UNTIL exists and
GRACE more seconds have passed (at most MAX seconds in all), then appends
"lock holder: releasing the dpkg lock, PACKAGE VERSION STATUS" to the trail
and lets go.
"""
import fcntl
import os
import subprocess
import sys
import time


def main(argv):
    lock, until, grace, most, ready, trail_dir, package = argv[1:8]
    fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o640)
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    with open(ready, "w") as f:
        f.write(str(os.getpid()))
    end = time.monotonic() + float(most)
    while time.monotonic() < end and not os.path.exists(until):
        time.sleep(0.1)
    time.sleep(max(0.0, min(float(grace), end - time.monotonic())))
    state = subprocess.run(
        ["dpkg-query", "-W", "-f=${Version} ${db:Status-Abbrev}", package],
        capture_output=True, text=True, check=False).stdout.strip()
    subprocess.run(["/usr/bin/python3", os.path.join(trail_dir, "trail.py"), trail_dir, "add",
                    f"lock holder: releasing the dpkg lock, {package} {state}"], check=True)
    os.close(fd)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

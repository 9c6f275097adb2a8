#!/usr/bin/python3
"""Runs a command on a terminal that nobody types on, as an operator's
session started it and walked away.

    ontty.py LIMIT OUTPUT COMMAND...

COMMAND gets a new pseudo-terminal as its controlling terminal and as its
standard input, output and error; what it writes there goes to OUTPUT.
Nothing is ever written to it. Exits with COMMAND's status (128 + N after
signal N). When COMMAND is still running after LIMIT seconds (a bound, so
that a waiting prompt fails the test instead of hanging it), its process
group is killed and the status is 124.
"""
import os
import pty
import select
import signal
import sys
import time

limit, output, command = float(sys.argv[1]), sys.argv[2], sys.argv[3:]
pid, fd = pty.fork()
if pid == 0:
    try:
        os.execvp(command[0], command)
    finally:
        os._exit(127)

deadline = time.monotonic() + limit
status = None
with open(output, "wb") as out:
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([fd], [], [], min(left, 1.0))
        if ready:
            try:
                data = os.read(fd, 65536)
            except OSError:  # EIO: every holder of the terminal has closed it
                data = b""
            if not data:
                break
            out.write(data)
            out.flush()
# The terminal closed (or the bound passed): the command is ending.
done, st = os.waitpid(pid, os.WNOHANG)
while done == 0 and time.monotonic() < deadline:
    time.sleep(0.1)
    done, st = os.waitpid(pid, os.WNOHANG)
if done == 0:
    try:
        os.killpg(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)
    sys.stderr.write("ontty: still running after %g s, killed\n" % limit)
    sys.exit(124)
if os.WIFSIGNALED(st):
    sys.exit(128 + os.WTERMSIG(st))
sys.exit(os.WEXITSTATUS(st))

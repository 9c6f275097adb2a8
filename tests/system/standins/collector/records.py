#!/usr/bin/python3
"""Reads the stand-in collector's record (one JSON object per line).

Calls are numbered from 0 in the order they started; -1 is the last.

  records.py LOG calls              calls started
  records.py LOG call N KEY         KEY of call N from its start and end
                                    records (cert, peer, how, half_closed,
                                    messages, bytes); lists as JSON; exit 1
                                    when absent
  records.py LOG ended N            exit 0 when call N has ended
  records.py LOG lines N [PIPE]     the lines of call N in arrival order, one
                                    an output line (only PIPE's when given)
  records.py LOG pipes N            the pipe of each line of call N
  records.py LOG sizes N [PIPE]     the byte length of each line
  records.py LOG has N TEXT         exit 0 when call N has a line equal to TEXT
  records.py LOG timestamps N       smallest and largest line timestamp
"""
import json
import sys


def load(path):
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            recs = []
            for text in f:
                if not text.endswith("\n"):
                    break  # a record still being written
                recs.append(json.loads(text))
            return recs
    except FileNotFoundError:
        return []


def calls(recs):
    return [r["call"] for r in recs if r["event"] == "start"]


def pick(recs, n):
    ids = calls(recs)
    try:
        return ids[int(n)]
    except IndexError:
        return None


def lines_of(recs, call, pipe=None):
    return [r for r in recs if r["event"] == "line" and r["call"] == call
            and (pipe is None or r["pipe"] == pipe)]


def out(text):
    sys.stdout.buffer.write(text.encode("utf-8", "surrogateescape") + b"\n")


def main(argv):
    log, op, args = argv[1], argv[2], argv[3:]
    recs = load(log)
    if op == "calls":
        print(len(calls(recs)))
        return 0
    call = pick(recs, args[0])
    if call is None:
        return 1
    if op == "call":
        merged = {}
        for r in recs:
            if r["call"] == call and r["event"] in ("start", "end"):
                merged.update(r)
        if args[1] not in merged:
            return 1
        v = merged[args[1]]
        print(json.dumps(v) if isinstance(v, (list, dict, bool)) else v)
    elif op == "ended":
        return 0 if any(r["event"] == "end" and r["call"] == call for r in recs) else 1
    elif op == "lines":
        for r in lines_of(recs, call, args[1] if len(args) > 1 else None):
            out(r["line"])
    elif op == "pipes":
        for r in lines_of(recs, call):
            out(r["pipe"])
    elif op == "sizes":
        for r in lines_of(recs, call, args[1] if len(args) > 1 else None):
            print(len(r["line"].encode("utf-8", "surrogateescape")))
    elif op == "has":
        return 0 if any(r["line"] == args[1] for r in lines_of(recs, call)) else 1
    elif op == "timestamps":
        ts = [r["timestamp"] for r in lines_of(recs, call)]
        if not ts:
            return 1
        print(min(ts), max(ts))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

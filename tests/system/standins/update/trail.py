#!/usr/bin/python3
"""One ordered trail of everything a system-update run does in a test.

The command stand-ins append their own lines; the records of the network
stand-ins (management API, security exporter, log collector) are merged in
whenever a line is added, and once more when the test reads the trail. Each
peer records a request, with its time, before it answers; the records merged
at one step are put in the order of those times, and before the line added
at that step.

    trail.py DIR add LINE     merge the peers' new records, then append LINE
    trail.py DIR sync         merge the peers' new records

DIR holds "trail" (the result), "sources" (lines "KIND PATH", KIND one of
api, exporter, collector) and the read offsets.
"""
import fcntl
import json
import os
import sys


def describe(kind, rec, certs):
    """The trail line for one peer record, or None to leave it out. certs
    maps a collector call to the certname its metadata carried."""
    if kind == "api":
        if rec.get("event") != "request":
            return None
        return f"API {rec['method']} {rec['target']}"
    if kind == "exporter":
        return f"exporter {rec['method']} {rec['path']}"
    if kind == "collector":
        call = str(rec.get("call"))
        if rec.get("event") == "start":
            certs[call] = ",".join(rec.get("cert") or [])
        if rec.get("event") != "line":
            return None
        return f"collector [{certs.get(call, '?')}] {rec['pipe']}: {rec['line']}"
    return None


def merge(d):
    try:
        with open(os.path.join(d, "sources"), encoding="utf-8") as f:
            sources = [line.split(" ", 1) for line in f.read().splitlines() if " " in line]
    except FileNotFoundError:
        sources = []
    offsets_path = os.path.join(d, "offsets.json")
    try:
        with open(offsets_path, encoding="utf-8") as f:
            offsets = json.load(f)
    except (FileNotFoundError, ValueError):
        offsets = {}
    certs = offsets.setdefault("_collector_certs", {})
    out = []
    for kind, path in sources:
        pos = offsets.get(path, 0)
        try:
            with open(path, "rb") as f:
                f.seek(pos)
                data = f.read()
        except FileNotFoundError:
            continue
        # Only whole lines: a peer may be writing the next one.
        end = data.rfind(b"\n") + 1
        for raw in data[:end].splitlines():
            if not raw.strip():
                continue
            when = 0.0
            try:
                rec = json.loads(raw)
                when = float(rec.get("time", rec.get("ms", 0) / 1000))
                line = describe(kind, rec, certs)
            except (ValueError, KeyError, TypeError, AttributeError):
                line = f"{kind} (unreadable record) {raw[:200]!r}"
            if line is not None:
                out.append((when, line))
        offsets[path] = pos + end
    with open(offsets_path, "w", encoding="utf-8") as f:
        json.dump(offsets, f)
    out.sort(key=lambda x: x[0])  # stable: one peer's records keep their order
    return [line for _, line in out]


def main(argv):
    d, op = argv[1], argv[2]
    with open(os.path.join(d, "trail.lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        lines = merge(d)
        if op == "add":
            lines.append(argv[3])
        elif op != "sync":
            print(__doc__, file=sys.stderr)
            return 2
        with open(os.path.join(d, "trail"), "a", encoding="utf-8") as f:
            for line in lines:
                f.write(line.replace("\n", "\\n") + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

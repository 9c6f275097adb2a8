#!/usr/bin/python3
"""Reads the stand-in API's record (one JSON object per line).

  requests.py LOG count                 requests recorded
  requests.py LOG field N KEY           KEY of request N (0-based, -1 = last);
                                        lists and objects as JSON
  requests.py LOG header N NAME         value of header NAME (exit 1 if absent)
  requests.py LOG header-names N        header names of request N, one a line
  requests.py LOG events TYPE           records of that event type ("tls_error", ...)
  requests.py LOG event N TYPE KEY      KEY of the Nth record of TYPE
"""
import json
import sys


def load(path, kind):
    try:
        with open(path, encoding="ascii") as f:
            recs = [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        recs = []
    return [r for r in recs if r.get("event") == kind]


def show(value):
    if isinstance(value, (list, dict)) or value is None or isinstance(value, bool):
        print(json.dumps(value))
    else:
        print(value)


def main(argv):
    log, op, args = argv[1], argv[2], argv[3:]
    reqs = load(log, "request")
    if op == "count":
        print(len(reqs))
    elif op == "field":
        show(reqs[int(args[0])].get(args[1]))
    elif op == "header":
        for k, v in reqs[int(args[0])]["headers"]:
            if k.lower() == args[1].lower():
                print(v)
                return 0
        return 1
    elif op == "header-names":
        for k, _ in reqs[int(args[0])]["headers"]:
            print(k)
    elif op == "events":
        print(len(load(log, args[0])))
    elif op == "event":
        show(load(log, args[1])[int(args[0])].get(args[2]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Helpers of the package test.

pkgcheck.py closure STATUS PACKAGE
    Prints the installed packages that PACKAGE depends on, directly or not
    (Depends and Pre-Depends), itself included, one a line, reading the dpkg
    status file STATUS. An alternative counts when installed; a virtual
    name counts through its installed providers.
"""
import re
import sys


def parse_status(path):
    pkgs = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for para in f.read().split("\n\n"):
            fields, key = {}, None
            for line in para.splitlines():
                if line[:1] in (" ", "\t") and key:
                    fields[key] += " " + line.strip()
                elif ":" in line:
                    key, _, value = line.partition(":")
                    fields[key] = value.strip()
            if "Package" in fields and fields.get("Status", "").endswith(" installed"):
                pkgs[fields["Package"]] = fields
    return pkgs


def names(field):
    """Depends text -> list of alternative groups of bare package names."""
    groups = []
    for group in filter(None, (g.strip() for g in field.split(","))):
        groups.append([re.split(r"[\s(:\[]", alt.strip(), maxsplit=1)[0]
                       for alt in group.split("|")])
    return groups


def closure(status, root):
    pkgs = parse_status(status)
    providers = {}
    for name, fields in pkgs.items():
        for group in names(fields.get("Provides", "")):
            for virtual in group:
                providers.setdefault(virtual, set()).add(name)
    seen, todo = set(), [root]
    while todo:
        name = todo.pop()
        if name in seen or name not in pkgs:
            continue
        seen.add(name)
        fields = pkgs[name]
        for field in ("Pre-Depends", "Depends"):
            for group in names(fields.get(field, "")):
                for alt in group:
                    todo.extend([alt] if alt in pkgs else providers.get(alt, ()))
    return sorted(seen)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "closure":
        print("\n".join(closure(sys.argv[2], sys.argv[3])))
    else:
        sys.exit(__doc__)

#!/usr/bin/env python3
"""Helpers of the package test.

pkgcheck.py closure STATUS PACKAGE
    Prints the installed packages that PACKAGE depends on, directly or not
    (Depends and Pre-Depends), itself included, one a line, reading the dpkg
    status file STATUS. An alternative counts when installed; a virtual
    name counts through its installed providers.

pkgcheck.py embedded-elf PROGRAM OUT
    Writes the shared object carried inside PROGRAM (the gRPC transport
    module, loaded from memory at run time) to OUT.
"""
import re
import struct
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


def embedded_elf(program, out):
    data = open(program, "rb").read()
    found = []
    at = data.find(b"\x7fELF", 1)
    while at >= 0:
        # ELF64, little-endian, shared object; section headers end the file.
        if data[at + 4] == 2 and data[at + 5] == 1 and \
                struct.unpack_from("<H", data, at + 16)[0] == 3:
            shoff = struct.unpack_from("<Q", data, at + 0x28)[0]
            shentsize, shnum = struct.unpack_from("<HH", data, at + 0x3A)
            size = shoff + shentsize * shnum
            if 0 < size <= len(data) - at:
                found.append(data[at:at + size])
        at = data.find(b"\x7fELF", at + 1)
    if len(found) != 1:
        sys.exit(f"{program}: expected one embedded shared object, found {len(found)}")
    with open(out, "wb") as f:
        f.write(found[0])


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "closure":
        print("\n".join(closure(sys.argv[2], sys.argv[3])))
    elif len(sys.argv) == 4 and sys.argv[1] == "embedded-elf":
        embedded_elf(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)

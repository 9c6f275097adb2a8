#!/usr/bin/env python3
"""Writes the built-in copy of the zone database as a C++ include file.

usage: gen_zones.py ZONEINFO_DIR OUTPUT

Every TZif file under ZONEINFO_DIR (but the posix/ and right/ trees) is
reduced to what a version 2+ reader uses, as `zic -b slim` writes it: no
version 1 data, and none of the trailing transitions that the footer's rule
produces anyway. Each zone is stored once, packed (tzdata.cc expands it back
into TZif); links are names of the same zone. The output depends only on the
files read.
"""

import calendar
import os
import re
import struct
import sys

HEADER = struct.Struct(">4sc15x6l")  # magic, version, isutcnt isstdcnt leapcnt timecnt typecnt charcnt
SKIPPED_TREES = {"posix", "right"}
# Links to the host's own settings, not zones.
SKIPPED_NAMES = {"localtime"}


class Zone:
    def __init__(self, data):
        magic, version, isut, isstd, leap, timecnt, typecnt, charcnt = HEADER.unpack_from(data, 0)
        if magic != b"TZif" or version not in (b"2", b"3", b"4"):
            raise ValueError("not a TZif file of version 2 or later")
        self.version = version
        pos = HEADER.size + timecnt * 5 + typecnt * 6 + charcnt + leap * 8 + isstd + isut
        magic, _, isut, isstd, leap, timecnt, typecnt, charcnt = HEADER.unpack_from(data, pos)
        if magic != b"TZif":
            raise ValueError("no version 2 header")
        if leap:
            raise ValueError("leap seconds")
        pos += HEADER.size
        self.times = list(struct.unpack_from(">%dq" % timecnt, data, pos))
        pos += 8 * timecnt
        self.indices = list(data[pos:pos + timecnt])
        pos += timecnt
        self.types = [struct.unpack_from(">lBB", data, pos + 6 * i) for i in range(typecnt)]
        pos += 6 * typecnt
        self.chars = data[pos:pos + charcnt]
        pos += charcnt + isstd + isut
        if data[pos:pos + 1] != b"\n" or not data.endswith(b"\n"):
            raise ValueError("no footer")
        self.footer = data[pos + 1:-1].decode("ascii")

    def kind(self, i):
        """What a transition switches to: offset, DST flag, abbreviation."""
        utoff, isdst, abbr = self.types[self.indices[i]]
        return utoff, isdst, self.chars[abbr:self.chars.index(b"\0", abbr)].decode("ascii")

    def slim(self):
        keep = len(self.times)
        # Transitions that change nothing at the end are noise to every reader.
        while keep > 1 and self.kind(keep - 1) == self.kind(keep - 2):
            keep -= 1
        rule = parse_rule(self.footer)
        end = keep - 1
        if rule is not None:
            while keep > 1 and self.follows_rule(keep - 2, end, rule):
                keep -= 1
        # The type for times before the first transition is chosen by whether
        # type 0 is used at all when type 0 is a daylight-saving one.
        while self.before_first(keep) != self.before_first(len(self.times)):
            keep += 1
        return self.packed(keep)

    def packed(self, keep):
        """The zone in the compact form tzdata.cc expands back into TZif:
        version, types, abbreviations, footer, then the first `keep`
        transitions as deltas and their type indices."""
        if len(self.types) > 255 or len(self.chars) > 127:
            raise ValueError("too many types or abbreviations")
        out = bytearray(self.version)
        out += varint(len(self.types))
        for utoff, isdst, abbr in self.types:
            out += varint(zigzag(utoff))
            out.append(abbr << 1 | isdst)
        out += varint(len(self.chars)) + self.chars
        footer = self.footer.encode("ascii")
        out += varint(len(footer)) + footer
        out += varint(keep)
        previous = None
        for t in self.times[:keep]:
            if previous is None:
                out += varint(zigzag(t))
            else:
                # Most transitions fall on a quarter hour of UTC.
                delta = t - previous
                out += varint(delta // 900 << 1 if delta % 900 == 0 else delta << 1 | 1)
            previous = t
        if len(self.types) <= 16:
            indices = self.indices[:keep] + [0]
            out += bytes(indices[i] << 4 | indices[i + 1] for i in range(0, keep, 2))
        else:
            out += bytes(self.indices[:keep])
        return bytes(out)

    def follows_rule(self, last, end, rule):
        """Whether the rule, extended from transition `last` on, yields
        exactly the transitions stored after it up to `end`."""
        if last > 0 and self.kind(last) == self.kind(last - 1):
            return False  # a reader drops it and extends from the one before
        start, until = self.times[last], self.times[end]
        want = [(self.times[i], self.kind(i)) for i in range(last + 1, end + 1)]
        got = [t for y in range(year_of(start + self.kind(last)[0]), year_of(until) + 1)
               for t in rule_transitions(rule, y) if start < t[0] <= until]
        return got == want

    def before_first(self, keep):
        """The type a version 2 reader uses before the first of `keep`
        transitions."""
        if not self.types[0][1] or 0 not in self.indices[:keep]:
            return 0
        index = self.indices[0]
        while index != 0 and self.types[index][1]:
            index -= 1
        while index != len(self.types) and self.types[index][1]:
            index += 1
        return index if index != len(self.types) else 0


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return out


def zigzag(n):
    return n << 1 if n >= 0 else (-n << 1) - 1


def year_of(t):
    days = t // 86400
    # Days since 1970-01-01 to a proleptic Gregorian year.
    z = days + 719468
    era = z // 146097
    doe = z - era * 146097
    yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
    y = yoe + era * 400
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy + 2) // 153
    return y + 1 if mp >= 10 else y


NAME = r"(?:[A-Za-z]{3,}|<[A-Za-z0-9+-]{3,}>)"
OFFSET = r"[+-]?\d{1,3}(?::\d{1,2}){0,2}"
DATE = r"(?:J\d{1,3}|\d{1,3}|M\d{1,2}\.\d\.\d)"
RULE = re.compile(
    r"^(?P<std>{n})(?P<stdoff>{o})(?:(?P<dst>{n})(?P<dstoff>{o})?"
    r",(?P<start>{d})(?:/(?P<starttime>{o}))?,(?P<end>{d})(?:/(?P<endtime>{o}))?)?$".format(
        n=NAME, o=OFFSET, d=DATE))


def seconds(text):
    sign = -1 if text.startswith("-") else 1
    parts = [int(p) for p in text.lstrip("+-").split(":")]
    parts += [0] * (3 - len(parts))
    return sign * (parts[0] * 3600 + parts[1] * 60 + parts[2])


def parse_rule(footer):
    """The footer's daylight-saving rule, or None if it has none."""
    if not footer:
        return None  # no rule: the last transition holds for ever
    m = RULE.match(footer)
    if not m:
        raise ValueError("footer %r" % footer)
    if not m.group("dst"):
        return None
    std = -seconds(m.group("stdoff"))
    dst = -seconds(m.group("dstoff")) if m.group("dstoff") else std + 3600
    return {
        "std": (std, 0, m.group("std").strip("<>")),
        "dst": (dst, 1, m.group("dst").strip("<>")),
        "start": (m.group("start"), seconds(m.group("starttime") or "2")),
        "end": (m.group("end"), seconds(m.group("endtime") or "2")),
    }


def day_of_year(date, year):
    """Zero-based day in `year` a rule date names."""
    leap = calendar.isleap(year)
    if date.startswith("J"):
        n = int(date[1:])
        return n - 1 + (1 if leap and n >= 60 else 0)
    if date.startswith("M"):
        month, week, weekday = (int(x) for x in date[1:].split("."))
        first = calendar.weekday(year, month, 1)  # Monday is 0
        day = 1 + (weekday - (first + 1) % 7) % 7 + 7 * (week - 1)
        days_in_month = calendar.monthrange(year, month)[1]
        while day > days_in_month:
            day -= 7
        return sum(calendar.monthrange(year, m)[1] for m in range(1, month)) + day - 1
    return int(date)


def rule_transitions(rule, year):
    jan1 = calendar.timegm((year, 1, 1, 0, 0, 0))
    date, time = rule["start"]
    dst_start = jan1 + day_of_year(date, year) * 86400 + time - rule["std"][0]
    date, time = rule["end"]
    dst_end = jan1 + day_of_year(date, year) * 86400 + time - rule["dst"][0]
    return sorted([(dst_start, rule["dst"]), (dst_end, rule["std"])])


def zones(root):
    for directory, subdirs, files in os.walk(root):
        if directory == root:
            subdirs[:] = [d for d in subdirs if d not in SKIPPED_TREES]
        for f in files:
            path = os.path.join(directory, f)
            name = os.path.relpath(path, root)
            if name in SKIPPED_NAMES:
                continue
            with open(path, "rb") as fh:
                data = fh.read()
            if data.startswith(b"TZif"):
                yield name, data


def version(root):
    try:
        with open(os.path.join(root, "tzdata.zi"), encoding="ascii") as f:
            m = re.match(r"# version (\S+)", f.readline())
            return m.group(1) if m else ""
    except OSError:
        return ""


def main():
    root, output = sys.argv[1], sys.argv[2]
    blob = bytearray()
    stored = {}  # file contents -> offset in blob
    entries = []
    for name, data in sorted(zones(root)):
        if data not in stored:
            try:
                packed = Zone(data).slim()
            except ValueError as e:
                sys.exit("%s: %s: %s" % (sys.argv[0], os.path.join(root, name), e))
            stored[data] = len(blob)
            blob += packed
        entries.append((name, stored[data]))
    names = b"".join(name.encode("ascii") for name, _ in entries)
    lines = [
        "// Generated by gen_zones.py from %s: do not edit." % root,
        "// %d names, %d distinct zones, %d bytes of zone data." % (len(entries), len(stored), len(blob)),
        'constexpr char kVersion[] = "%s";' % version(root),
        "constexpr char kNames[] =",
    ]
    for i in range(0, len(names), 96):
        lines.append('    "%s"' % names[i:i + 96].decode("ascii"))
    lines.append("    ;")
    # Where each name and its zone start, sorted by name; the last row ends the names.
    lines.append("constexpr Entry kEntries[] = {")
    at = 0
    for name, offset in entries:
        lines.append("    {%d, %d}," % (at, offset))
        at += len(name)
    lines.append("    {%d, %d}," % (at, len(blob)))
    lines.append("};")
    lines.append("constexpr unsigned char kData[] = {")
    for i in range(0, len(blob), 24):
        lines.append("    " + ",".join("0x%02x" % b for b in blob[i:i + 24]) + ",")
    lines.append("};")
    text = "\n".join(lines) + "\n"
    tmp = output + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(text)
    os.replace(tmp, output)


if __name__ == "__main__":
    main()

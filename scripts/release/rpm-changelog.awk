# The entries of `dpkg-parsechangelog --all --format rfc822`, their dates
# already as rpm writes them (rpm.sh), turned into an RPM %changelog:
# newest first, the entries' own lines without the changelog's first two.
/^Version:/ { v = $2; sub(/-[^-]*$/, "", v) }
/^Date:/ { sub(/^Date: */, ""); d = $0 }
/^Maintainer:/ { sub(/^Maintainer: */, ""); m = $0 }
/^Changes:/ { ch = 1; n = 0; next }
ch && /^ / { if (n++ >= 2) lines[++c] = substr($0, 2); next }
ch { ch = 0 }
/^$/ && v != "" { flush() }
END { flush() }
function flush(  i) {
  if (v == "") return
  printf "%s* %s %s - %s-1\n", (out++ ? "\n" : ""), d, m, v
  for (i = 1; i <= c; i++) {
    line = lines[i]
    if (line == ".") continue
    if (line ~ /^  \* /) sub(/^  \* /, "- ", line); else sub(/^    /, "  ", line)
    print line
  }
  v = ""; c = 0
}

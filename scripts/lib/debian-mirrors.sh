# debian_mirrors [CODENAME]: the machine's own Debian mirrors as apt sees
# them, one "deb URI SUITE COMPONENT" line each, for the machine's release or,
# with CODENAME, the same mirrors and suites (updates, security) for another
# Debian release.
debian_mirrors() {
  local host want
  host=$(. /etc/os-release && echo "$VERSION_CODENAME")
  want=${1:-$host}
  apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT) $(CODENAME)' \
    'Target-Of: deb' 'Identifier: Packages' "Architecture: $(dpkg --print-architecture)" |
    awk -v c="$host" -v w="$want" '
      $2 == c || index($2, c "-") == 1 || $4 == c || index($4, c "-") == 1 {
        suite = $2
        if (suite == c) suite = w; else if (index(suite, c "-") == 1) suite = w substr(suite, length(c) + 1)
        print "deb " $1 " " suite " " $3 }' | sort -u
}

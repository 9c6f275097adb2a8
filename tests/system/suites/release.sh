# The release executables (statically linked, one per CPU) where nothing of
# the build machine is: chrooted into roots that hold the executable and a
# few files of another distribution, inside the sandbox. The arm ones run
# under qemu-user, called directly (binfmt_misc stays off); what they start
# runs natively. The stand-in API (mutual TLS), log collector (gRPC behind
# the API's port) and security exporter stay outside the roots, in the
# sandbox's network namespace, so the roots reach them over loopback.
#
# TW_RELEASE_STAGE names the unpacked artifacts
# (<cpu>/root/usr/sbin/tarnwick-cli); without it every test skips. The
# Debian 13 root comes from prepare/release.sh.

# shellcheck source=runopenvox.sh
source "$TW_SYSTEST/suites/runopenvox.sh"
# shellcheck source=systemupdate.sh
source "$TW_SYSTEST/suites/systemupdate.sh"
# shellcheck source=../standins/collector/collector.sh
source "$TW_SYSTEST/standins/collector/collector.sh"

REL_TOOL="$TW_SYSTEST/standins/release/tool"
REL_KERNEL=6.1.0-9-amd64
# What the stand-in tool does in the roots, where it records its calls.
REL_TRAIL=run/tw-trail
REL_AGENT_STATE=opt/puppetlabs/puppet/cache/state
REL_SITE=/opt/velmora/openvox/code/environments/master/manifests/site.pp

rel_need_stage() {
  [ -n "${TW_RELEASE_STAGE:-}" ] || skip "TW_RELEASE_STAGE is unset: no release executables"
}

rel_exe() {  # CPU
  local exe="$TW_RELEASE_STAGE/$1/root/usr/sbin/tarnwick-cli"
  [ -x "$exe" ] || fail "no release executable at $exe"
  echo "$exe"
}

# The emulator a CPU's executable runs under; nothing for the host's own.
rel_qemu() {  # CPU
  case $1 in
    x86_64) ;;
    aarch64) echo qemu-aarch64-static ;;
    armv7) echo qemu-arm-static ;;
    *) fail "rel_qemu: unknown CPU $1" ;;
  esac
}

rel_version() {
  sed -n 's/^set(TARNWICK_VERSION "\([^"]*\)".*/\1/p' "$TW_ROOT/CMakeLists.txt"
}

# The peers, in the sandbox: the API with the collector behind it, the
# exporter at the program's default address, and replies for both commands
# (the window's time zone UTC: the empty roots keep no zone files, and in
# them the executable knows no other zone; "Pacific/Kiritimati" fails the
# close request with "unknown time zone").
rel_peers() {
  collector_start
  echo "127.0.0.11 prom.acme.example pp.acme.example" >> /etc/hosts
  /usr/bin/python3 "$TW_SYSTEST/standins/system/exporter.py" "$UPD_EXPORTER_ADDR" \
    "$UPD_EXPORTER_PORT" ok "$S/exporter.log" >"$S/exporter.out" 2>&1 &
  wait_port "$UPD_EXPORTER_ADDR" "$UPD_EXPORTER_PORT"
  upd_replies --tz UTC
}

# ---- the roots -----------------------------------------------------------------------

# rel_empty_root DIR CPU PLACE: a root of nothing but the executable (and
# its emulator), name and user files, the CA bundle at PLACE (rel_trust)
# and the stand-ins. The shell is Debian's busybox-static, copied in with
# links for the tools the stand-ins use; it has no bash applet, and the
# program starts streamed commands with "/bin/bash -c": a two-line script
# hands them to busybox's shell.
rel_empty_root() {
  local r=$1 cpu=$2 q t
  mkdir -p "$r"/{bin,sbin,usr/sbin,usr/bin,etc,dev,proc,run,tmp,root,boot}
  cp "$(rel_exe "$cpu")" "$r/usr/sbin/tarnwick-cli"
  q=$(rel_qemu "$cpu")
  [ -z "$q" ] || cp "/usr/bin/$q" "$r/usr/bin/$q"
  cp /bin/busybox "$r/bin/busybox"
  for t in sh cat mkdir rm; do ln -s busybox "$r/bin/$t"; done
  printf '#!/bin/sh\nexec /bin/sh "$@"\n' > "$r/bin/bash"
  chmod 0755 "$r/bin/bash"
  mknod -m 0666 "$r/dev/null" c 1 3
  mknod -m 0666 "$r/dev/zero" c 1 5
  mknod -m 0666 "$r/dev/urandom" c 1 9
  mount -t proc proc "$r/proc"
  echo 'root:x:0:0:root:/root:/bin/sh' > "$r/etc/passwd"
  echo 'root:x:0:' > "$r/etc/group"
  cat > "$r/etc/os-release" <<'OS'
NAME="Rocky Linux"
VERSION="9.3 (Blue Onyx)"
ID="rocky"
ID_LIKE="rhel centos fedora"
VERSION_ID="9.3"
OS
  rel_fixtures "$r"
  rel_trust "$r" "$3"
  # Not a library anywhere: the executable and busybox are all there is.
  local libs
  libs=$(cd "$r" && find . -xdev \( -path './lib*' -o -path './usr/lib*' -o -name '*.so' -o -name '*.so.*' \) -print)
  expect_eq "$libs" "" "libraries in the root"
}

# What every root gets: /etc/hosts naming the peers, the agent's
# certificate, the stand-ins (first on system-update's PATH, and the agent at
# both of its places), a kernel in /boot, the example manifest and the node
# exporter's directory.
rel_fixtures() {  # ROOT
  local r=$1 t
  rm -f "$r/etc/hosts" "$r/etc/resolv.conf"
  cp /etc/hosts /etc/resolv.conf "$r/etc/"
  mkdir -p "$r/etc/puppetlabs" "$r/opt/puppetlabs/bin" "$r/opt/puppetlabs/puppet/bin" \
    "$r/var/lib/node_exporter" "$r/$REL_AGENT_STATE" "$r$(dirname "$REL_SITE")" "$r/run" "$r/boot"
  cp -r /etc/puppetlabs/puppet "$r/etc/puppetlabs/"
  install -m 0755 "$REL_TOOL" "$r/opt/puppetlabs/bin/puppet"
  install -m 0755 "$REL_TOOL" "$r/opt/puppetlabs/puppet/bin/puppet"
  for t in apt apt-get dpkg-query dpkg yum dnf rpm zypper opkg uname reboot; do
    rm -f "$r/sbin/$t"
    install -m 0755 "$REL_TOOL" "$r/sbin/$t"
  done
  touch "$r/boot/vmlinuz-$REL_KERNEL"
  echo 'notify { "example": }' > "$r$REL_SITE"
}

# rel_trust ROOT PLACE: the system bundle (which holds the test CA) where
# PLACE's distribution keeps it, or the test CA between two others in a
# hashed directory (openwrt), or nothing (none).
rel_trust() {  # ROOT PLACE
  local r=$1 path
  case $2 in
    debian) path=etc/ssl/certs/ca-certificates.crt ;;
    rhel) path=etc/pki/tls/certs/ca-bundle.crt ;;
    rhel-extracted) path=etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem ;;
    sles) path=var/lib/ca-certificates/ca-bundle.pem ;;
    openwrt)
      make_ca rel-other-ca-1
      make_ca rel-other-ca-2
      mkdir -p "$r/etc/ssl/certs"
      local ca
      for ca in rel-other-ca-1 api-test-ca rel-other-ca-2; do cp "$S/pki/$ca.crt" "$r/etc/ssl/certs/$ca.pem"; done
      openssl rehash "$r/etc/ssl/certs"
      # shellcheck disable=SC2010 # the names are plain, made by the program or openssl
      [ "$(ls "$r/etc/ssl/certs" | grep -cE '^[0-9a-f]{8}\.0$')" = 3 ] || fail "openssl rehash did not name 3 certificates"
      return ;;
    none) return ;;
    *) fail "rel_trust: unknown place $2" ;;
  esac
  mkdir -p "$(dirname "$r/$path")"
  cp /etc/ssl/certs/ca-certificates.crt "$r/$path"
}

# ---- runs in a root --------------------------------------------------------------------

# rel_run ROOT CPU ARGS...: the executable in ROOT with a clean environment;
# sets STATUS, OUT, ERR like tw.
rel_run() {
  local r=$1 cpu=$2 q
  shift 2
  q=$(rel_qemu "$cpu")
  run_program "[$cpu root] tarnwick-cli $*" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb \
    chroot "$r" ${q:+/usr/bin/$q} /usr/sbin/tarnwick-cli "$@"
}

rel_trail() {  # ROOT
  cat "$1/$REL_TRAIL" 2>/dev/null || true
}

# Open-source mode, masterless: the agent applies the manifest, the API is
# not asked, the outcome file says so.
rel_apply_run() {  # ROOT CPU
  local r=$1
  mkdir -p "$r/etc/velmora/opensource-mode"
  : > "$r/$REL_TRAIL"
  : > "$API_LOG"
  rel_run "$r" "$2" run-openvox --apply
  expect_status 0
  expect_eq "$(rel_trail "$r")" "puppet apply --detailed-exitcodes --environmentpath /opt/velmora/openvox/code/environments --environment master --hiera_config /opt/velmora/openvox/hiera.yaml --noop $REL_SITE"
  expect_eq "$(api_req count)" 0 "requests to the API"
  local outcome
  outcome=$(cat "$r/var/lib/node_exporter/tarnwick_run_openvox.prom")
  expect_match "$outcome" '^tarnwick_run_openvox_last_run_outcome\{outcome="success"\} 1$'
  expect_match "$outcome" '^tarnwick_run_openvox_last_run_info\{mode="apply",run="noop",environment="master"\} 1$'
  rm -r "$r/etc/velmora"
}

# Agent mode against the API over mutual TLS: the requests, the client
# certificate the API saw, the agent's arguments, the report read back.
rel_agent_run() {  # ROOT CPU
  local r=$1
  : > "$r/$REL_TRAIL"
  : > "$API_LOG"
  rel_run "$r" "$2" run-openvox
  expect_status 0
  expect_eq "$(api_requests)" "$(api_run_openvox_requests)"
  expect_eq "$(api_req field 0 client_subject)" "CN=$API_CERTNAME" "client certificate"
  expect_eq "$(rel_trail "$r")" "puppet agent -t --noop --environment production"
  expect_eq "$(/usr/bin/python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(d["status"], d["is_last_run_yaml_file_not_present"])' \
    "$(api_req field 3 body)")" "changed False" "summary of the agent's report"
  # The customer's hosts answered the probe.
  expect_eq "$(grep -c '^runPuppet_connectivity{.*} 0$' "$r/var/lib/node_exporter/velmora_domains_reachable.prom")" 3 \
    "reachable hosts"
}

# system-update on the root's distribution (rocky unless ROOT says
# otherwise): the API's requests, the command streamed to the collector
# over TLS with the certname, the stand-ins' calls and the scan's comment.
rel_update_run() {  # ROOT CPU [TRAIL]
  local r=$1 calls before d1 d2
  : > "$r/$REL_TRAIL"
  : > "$API_LOG"
  before=$(collector_req calls)
  d1=$(date -u +%F)
  rel_run "$r" "$2" system-update
  d2=$(date -u +%F)
  expect_status 0
  expect_no_match "$ERR" 'level=(ERROR|WARN)'
  expect_eq "$(api_requests | sed -E "s#/date/($d1|$d2)/#/date/DATE/#")" "GET /api/window/now
GET /api/customer/settings/acme
GET /api/servers/environment/certname/$API_CERTNAME
PUT /api/window/close/customer/acme/certname/$API_CERTNAME/date/DATE/type/manual"
  expect_eq "$(su_close_body)" "{\"comments\": \"$SCAN_COMMENT\"}" "close request"
  expect_eq "$(collector_req calls)" $((before + 1)) "calls to the collector"
  collector_wait_end -1
  expect_eq "$(collector_req call -1 how)" closed "how the call ended"
  expect_eq "$(collector_req call -1 cert)" "[\"$API_CERTNAME\"]" "certname metadata"
  expect_eq "$(collector_req lines -1)" "lock file not found" "streamed lines"
  expect_eq "$(rel_trail "$r")" "${3:-$REL_RHEL_TRAIL}"
}

# ---- 1: an empty root, per CPU ---------------------------------------------------------

rel_empty_root_runs() {  # CPU
  rel_need_stage
  rel_peers
  local r="$S/root"
  rel_empty_root "$r" "$1" rhel
  rel_run "$r" "$1" --version
  expect_status 0
  expect_eq "$OUT" "tarnwick-cli version $(rel_version)"
  rel_apply_run "$r" "$1"
  rel_agent_run "$r" "$1"
  rel_update_run "$r" "$1"
}

test_empty_root_x86_64() { rel_empty_root_runs x86_64; }
test_empty_root_aarch64() { rel_empty_root_runs aarch64; }
test_empty_root_armv7() { rel_empty_root_runs armv7; }

# ---- the trust store where each distribution keeps it --------------------------------

# The API (mutual TLS) and the collector are trusted through the system's
# bundle or hashed directory alone: with neither, nothing is.
test_trust_store_per_distribution() {
  rel_need_stage
  rel_peers
  local place r
  for place in debian rhel rhel-extracted sles openwrt; do
    echo "-- the CA certificates as $place keeps them"
    r="$S/root-$place"
    rel_empty_root "$r" x86_64 "$place"
    rel_agent_run "$r" x86_64
    rel_update_run "$r" x86_64
  done
  echo "-- no CA certificates"
  r="$S/root-none"
  rel_empty_root "$r" x86_64 none
  : > "$API_LOG"
  local calls
  calls=$(collector_req calls)
  rel_run "$r" x86_64 system-update
  expect_status 0
  expect_match "$ERR" 'level=ERROR .*msg="unable to get service window status" error=.*certificate'
  rel_run "$r" x86_64 run-openvox
  expect_match "$ERR" 'msg="failed to fetch customer settings, using defaults" error=.*certificate'
  expect_eq "$(api_req count)" 0 "requests to the API"
  expect_eq "$(collector_req calls)" "$calls" "calls to the collector"
}

# ---- nsswitch.conf naming modules the executable cannot load --------------------------

# As RHEL, Fedora and systemd-based distributions have it.
REL_NSSWITCH='passwd:     files sss systemd
group:      files sss systemd
shadow:     files sss
hosts:      files myhostname resolve [!UNAVAIL=return] dns
'
REL_NSS_MODULES=(myhostname resolve sss systemd)
REL_RHEL_TRAIL="yum repolist
rpm -q ca-certificates openssl
puppet agent -t --noop --detailed-exitcodes --environment production
puppet agent --disable $DISABLE_REASON
yum makecache --refresh
dnf -q repoquery --disablerepo=* --duplicates --queryformat %{name}-%{evr}.%{arch}
yum update -y
puppet agent --enable
uname -r
dnf needs-restarting -r
puppet agent --enable"
REL_DEBIAN_TRAIL="apt update
dpkg-query -W ca-certificates openssl
puppet agent -t --noop --detailed-exitcodes --environment production
puppet agent --disable $DISABLE_REASON
apt-get update
apt-get --with-new-pkgs upgrade -y
apt-get autoremove -y
puppet agent --enable
uname -r
puppet agent --enable"

# rel_trixie_root DIR: the Debian 13 root of prepare/release.sh (its own
# C library, 2.31, and the modules of REL_NSS_MODULES built for it), with
# the fixtures and the Debian bundle.
rel_trixie_root() {
  local r=$1 tarball
  tarball=$(cat "${TW_PREPARED:-/nonexistent}/release/trixie" 2>/dev/null) ||
    fail "no Debian 13 root: prepare/release.sh did not run"
  mkdir -p "$r"
  tar -C "$r" -xf "$tarball"
  cp "$(rel_exe x86_64)" "$r/usr/sbin/tarnwick-cli"
  mount -t proc proc "$r/proc"
  [ -c "$r/dev/null" ] || mknod -m 0666 "$r/dev/null" c 1 3
  [ -c "$r/dev/urandom" ] || mknod -m 0666 "$r/dev/urandom" c 1 9
  rel_fixtures "$r"
  rel_trust "$r" debian
  printf '%s' "$REL_NSSWITCH" > "$r/etc/nsswitch.conf"
}

# Lookups that the files cannot answer, where the configuration goes on to
# the modules: the user check names a user /etc/passwd lists and reports
# one it does not; a host /etc/hosts does not name is unreachable, as in any
# run. Neither ends the process.
rel_lookup_misses() {  # ROOT
  local r=$1
  echo 'deploy:x:1500:1500:Deploy:/nonexistent:/usr/sbin/nologin' >> "$r/etc/passwd"
  run_program "[x86_64 root, as 1500] tarnwick-cli system-update" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    chroot --userspec=1500:1500 "$r" /usr/sbin/tarnwick-cli system-update --certname "$API_CERTNAME"
  expect_status 1
  expect_match "$ERR" 'level=ERROR .*msg="this command needs to be run as the root user, current user is \\"deploy\\""$'
  run_program "[x86_64 root, as 1501] tarnwick-cli system-update" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    chroot --userspec=1501:1501 "$r" /usr/sbin/tarnwick-cli system-update --certname "$API_CERTNAME"
  expect_status 1
  expect_match "$ERR" 'level=ERROR .*unknown user id 1501'
  ro_script "https://nowhere.acme.example/" "https://pp.acme.example:8140" production
  rel_run "$r" x86_64 run-openvox
  expect_status 0
  expect_match "$ERR" 'msg="unable to connect to required hosts, aborting" prometheus=nowhere.acme.example puppet_server=pp.acme.example$'
  upd_replies --tz UTC
}

# Names, users and TLS work with the modules there and without them. The
# trap is real: a test program linked the same way (glibc 2.36, static) but
# without the built-in lookups, in this Debian 13 root (glibc 2.41) with
# this nsswitch.conf, died of SIGFPE (status 136) in getaddrinfo of a name
# /etc/hosts lacks, and in getpwuid with "passwd: systemd files".
test_nsswitch_modules_present_and_absent() {
  rel_need_stage
  rel_peers
  local r="$S/trixie" m
  rel_trixie_root "$r"
  for m in "${REL_NSS_MODULES[@]}"; do
    [ -e "$r/lib/x86_64-linux-gnu/libnss_$m.so.2" ] || fail "the Debian 13 root lacks libnss_$m"
  done
  rel_agent_run "$r" x86_64
  rel_update_run "$r" x86_64 "$REL_DEBIAN_TRAIL"
  rel_lookup_misses "$r"

  echo "-- the same nsswitch.conf, no module"
  r="$S/empty"
  rel_empty_root "$r" x86_64 rhel
  printf '%s' "$REL_NSSWITCH" > "$r/etc/nsswitch.conf"
  rel_agent_run "$r" x86_64
  rel_update_run "$r" x86_64
  rel_lookup_misses "$r"
}

# ---- nothing of the build machine is opened ------------------------------------------

# Where the build root kept the libraries and their settings, and Debian's
# own library and certificate places: the executable never looks there
# (every library is linked in, OpenSSL's configuration is not read, the CA
# certificates come from the distribution's bundle). Each is a path prefix.
REL_BUILD_PATHS=(/build/ /opt/tarnwick-deps/ /usr/lib/ssl/ /usr/local/ssl/ /etc/ssl/openssl.cnf
  /usr/lib/x86_64-linux-gnu/ /lib/x86_64-linux-gnu/ /usr/lib64/ /lib64/ /usr/local/lib/
  /usr/share/ca-certificates/ /etc/ld.so.cache /etc/ld.so.preload /usr/lib/locale/ /usr/lib/gconv/)

# rel_traced ROOT ARGS...: rel_run under strace -ff; then the file system
# calls of the executable itself, one "CALL PATH" a line in $S/trace.paths:
# its threads, and its children until they start another program (the
# shell, the stand-ins: their own loading is theirs).
rel_traced() {
  local r=$1
  shift
  rm -rf "$S/trace"
  mkdir -p "$S/trace"
  run_program "[x86_64 root, traced] tarnwick-cli $*" strace -ff -s 4096 -e 'trace=%file,%process' \
    -o "$S/trace/t" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb chroot "$r" /usr/sbin/tarnwick-cli "$@"
  /usr/bin/python3 - "$S/trace" /usr/sbin/tarnwick-cli > "$S/trace.paths" <<'PY'
import glob, re, sys
d, prog = sys.argv[1], sys.argv[2]
lines = {int(p.rsplit(".", 1)[1]): open(p, errors="replace").read().splitlines()
         for p in glob.glob(d + "/t.*")}
spawn = re.compile(r'^(?:clone3?|fork|vfork)\(.*\)\s+= (\d+)$')
execve = re.compile(r'^execve\("([^"]*)".*\)\s+= 0$')
call = re.compile(r'^(\w+)\((.*)\)\s+= ')
children = {}
for pid, ls in lines.items():
    for l in ls:
        m = spawn.match(l)
        if m:
            children.setdefault(pid, []).append(int(m.group(1)))
born = {c for cs in children.values() for c in cs}
found = set()
def scan(pid, image):
    kids = iter(children.get(pid, []))
    for l in lines.get(pid, []):
        m = call.match(l)
        if not m:
            continue
        if image == prog and m.group(1) not in ("clone", "clone3", "fork", "vfork", "exit_group", "wait4"):
            # The path is the first string (a readlink's answer may follow).
            path = re.search(r'"([^"]*)"', m.group(2))
            if path and path.group(1).startswith("/"):
                found.add(m.group(1) + " " + path.group(1))
        e = execve.match(l)
        if e:
            image = e.group(1)
        elif spawn.match(l):
            scan(next(kids), image)
for pid in sorted(set(lines) - born):
    scan(pid, None)
for f in sorted(found):
    print(f)
PY
  [ -s "$S/trace.paths" ] || fail "strace saw nothing of the executable"
  sed 's/^/  traced| /' "$S/trace.paths"
}

rel_expect_no_build_paths() {
  local p bad=""
  for p in "${REL_BUILD_PATHS[@]}"; do
    bad+=$(awk -v p="$p" 'index($2, p) == 1' "$S/trace.paths")
  done
  expect_eq "$bad" "" "build-machine paths used"
}

# In the Debian 13 root, where those places exist (an open would succeed),
# with nsswitch.conf naming modules: an agent-mode run-openvox and a
# system-update with its streamed command.
test_no_build_machine_path_opened() {
  rel_need_stage
  rel_peers
  local r="$S/trixie"
  rel_trixie_root "$r"
  : > "$API_LOG"
  rel_traced "$r" run-openvox
  expect_status 0
  expect_eq "$(api_req count)" 4 "requests to the API"
  rel_expect_no_build_paths
  # The trace does see the executable's files: its trust store and keys.
  expect_match "$(cat "$S/trace.paths")" '^openat /etc/ssl/certs/ca-certificates.crt$'
  expect_match "$(cat "$S/trace.paths")" "^openat /etc/puppetlabs/puppet/ssl/private_keys/$API_CERTNAME.pem\$"

  local calls
  calls=$(collector_req calls)
  rel_traced "$r" system-update
  expect_status 0
  expect_eq "$(collector_req calls)" $((calls + 1)) "calls to the collector"
  rel_expect_no_build_paths
  expect_match "$(cat "$S/trace.paths")" '^execve /bin/bash$'
  expect_match "$(cat "$S/trace.paths")" '^openat /etc/passwd$'
}

# ---- system-update of the arm executables in the sandbox's fixture ------------------

# The whole Debian run of the systemupdate suite (stand-ins for the package
# tools and the agent, the reboot ending the run by a signal), the program
# under qemu-user and what it starts native.
rel_qemu_scenario() {  # CPU TEST
  rel_need_stage
  printf '#!/bin/sh\nexec /usr/bin/%s "%s" "$@"\n' "$(rel_qemu "$1")" "$(rel_exe "$1")" > "$S/tarnwick-cli"
  chmod 0755 "$S/tarnwick-cli"
  TW_BIN="$S/tarnwick-cli"
  "test_$2"
}

test_system_update_aarch64() { rel_qemu_scenario aarch64 debian_whole_trail; }
test_system_update_armv7() { rel_qemu_scenario armv7 debian_whole_trail; }

# /boot on ext4, whose directory offsets are 64-bit hashes: a 32-bit build
# without large-file support fails to read it and once took it for empty
# (no kernel, no reboot). The kernel found, the newer one rebooted into.
test_boot_on_ext4_armv7() {
  rel_need_stage
  mount_small_fs /boot 65536
  rel_qemu_scenario armv7 debian_whole_trail
}

# The disk guard on a small ext4 /boot: its free space read (statvfs), the
# reboot refused.
test_disk_guard_armv7() { rel_qemu_scenario armv7 disk_too_small_for_reboot; }

# The armv7 executable keeps the 32-bit time_t of its C library: times past
# 2038 that come from outside (certificates valid until 2051 here: the CA,
# the API's and the agent's) are still read and compared right, as OpenSSL
# does it in 64 bits.
test_certificates_past_2038_armv7() {
  # shellcheck disable=SC2034 # read by lib.sh's make_ca and make_cert
  TW_CERT_DAYS=9000
  rel_qemu_scenario armv7 debian_whole_trail
  expect_match "$(openssl x509 -noout -enddate -in "$S/pki/$CERT.crt")" 'notAfter=.* 205[0-9] GMT'
}

# Helpers for system tests; sourced inside the test's own namespaces.
#
# Layout inside a sandbox:
#   $S           scratch tmpfs for this test (overlay layers, fixtures, output)
#   /etc /opt /var /run /tmp   overlays whose writes land in $S (reads still
#                see the host, so a checkout anywhere keeps working)
#   /boot        empty tmpfs
#   /dev/shm     empty tmpfs
# So a test simply writes /etc/hosts, /etc/puppetlabs/..., /opt/puppetlabs/...
# and they exist only for this test.

S=""

sandbox_setup() {
  mount --make-rprivate /
  ip link set lo up
  S="$TW_MNT"
  mount -t tmpfs -o mode=0755 sandbox "$S"
  local d
  for d in etc opt var run tmp; do
    mkdir -p "$S/up/$d" "$S/wk/$d"
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$S/up/$d,workdir=$S/wk/$d" "/$d"
  done
  mount -t tmpfs -o mode=0755 boot /boot
  # faketime names its semaphore by pid, and pids repeat across sandboxes:
  # each has its own /dev/shm, and nothing lands in the host's.
  mount -t tmpfs -o mode=1777,nosuid,nodev shm /dev/shm
  mkdir -p "$S/out"
  # Never consult a real name server.
  rm -f /etc/resolv.conf
  echo "nameserver 127.0.0.1" > /etc/resolv.conf
  printf '127.0.0.1 localhost\n::1 localhost\n' > /etc/hosts
  hostname sandbox
  # A host's default certname sources are cleared; tests add what they need.
  unset PUPPETCERT CERTNAME DEBUG PUPPET_SERVER NO_REBOOT SKIP_OPENVOX SECURITY_EXPORTER_URL \
    VELMORA_ENV VELMORA_SKIP_CONNECTIVITY_METRICS NO_COLOR
  # Nor do its trust store settings: the tests put the CAs where they mean.
  unset SSL_CERT_FILE SSL_CERT_DIR GRPC_DEFAULT_SSL_ROOTS_FILE_PATH
  export TERM=dumb
}

# Opt-in: an overlay over /usr as well, for tests that run a real package
# manager (dpkg writes to /usr, and apt-get autoremove deletes there). Call it
# before putting anything under /usr: a bind mount made earlier would be
# hidden by the overlay.
sandbox_overlay_usr() {
  if findmnt -rn -o TARGET | grep -qE '^/usr(/|$)'; then
    fail "sandbox_overlay_usr: something is already mounted at or under /usr"
  fi
  # The layers get a tmpfs of their own: when the checkout (and so $S) lies
  # under /tmp, $S is now seen through the /tmp overlay, and an overlay's
  # upper layer cannot be on another overlay.
  local layers=/run/tw-usr-layers
  mkdir -p "$layers"
  mount -t tmpfs -o mode=0755 usr-layers "$layers"
  mkdir -p "$layers/up" "$layers/wk"
  mount -t overlay overlay -o "lowerdir=/usr,upperdir=$layers/up,workdir=$layers/wk" /usr
}

# Replaces /etc/os-release (a link into /usr on the host) with a file.
write_os_release() {
  rm -f /etc/os-release
  cat > /etc/os-release
}

# Puts a stand-in program over an existing path (e.g. /usr/bin/reboot).
standin_over() {
  local target=$1 script=$2
  local copy
  copy="$S/standin.$(basename "$target").$RANDOM"
  cp "$script" "$copy"
  chmod 0755 "$copy"
  mount --bind "$copy" "$target"
}

# run_program LABEL COMMAND...: runs COMMAND; sets STATUS and leaves its
# stdout/stderr in $S/out/stdout and $S/out/stderr (OUT and ERR hold their
# text); the transcript goes to the test's log under LABEL.
run_program() {
  local label=$1 status
  shift
  set +e
  "$@" >"$S/out/stdout" 2>"$S/out/stderr"
  status=$?
  set -e
  program_ended "$label" "$status"
}

# program_ended LABEL STATUS: a program that wrote to $S/out/stdout and
# $S/out/stderr has ended (in the foreground or in the background): sets
# STATUS, OUT and ERR and writes its transcript under LABEL.
program_ended() {
  STATUS=$2
  # shellcheck disable=SC2034 # read by the suites
  OUT=$(cat "$S/out/stdout")
  # shellcheck disable=SC2034 # read by the suites
  ERR=$(cat "$S/out/stderr")
  echo "\$ $1 -> $STATUS"
  sed 's/^/  out| /' "$S/out/stdout" | head -c 20000
  sed 's/^/  err| /' "$S/out/stderr" | head -c 20000
}

# tw ARGS...: runs tarnwick-cli.
tw() {
  run_program "tarnwick-cli $*" "$TW_BIN" "$@"
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# wait_ready FILE LOG WHAT: a stand-in started in the background writes
# FILE once it serves; after 10 s without it, shows its LOG and fails with
# WHAT.
wait_ready() {
  for _ in $(seq 1 100); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  cat "$2" >&2
  fail "$3"
}

# skip REASON: the test does not apply here (called from the test itself,
# not from a subshell); counted apart from passes and failures.
skip() {
  echo "SKIP: $*" >&2
  exit 77
}

expect_status() {
  [ "$STATUS" = "$1" ] || fail "status $STATUS, want $1"
}

expect_eq() {  # got want [what]
  [ "$1" = "$2" ] || fail "${3:-value}: got [$1], want [$2]"
}

# expect_line FILE_TEXT REGEX: some line matches (extended regex).
expect_match() {
  grep -qE -- "$2" <<<"$1" || fail "no line matches /$2/ in: $1"
}

expect_no_match() {
  ! grep -qE -- "$2" <<<"$1" || fail "unexpected line matching /$2/ in: $1"
}

# Number of lines of $1.
line_count() {
  if [ -z "$1" ]; then echo 0; else wc -l <<<"$1"; fi
}

# root_dev ROOT: a minimal /dev for a chroot at ROOT, a tmpfs with the
# character devices programs expect there.
root_dev() {
  local d name major minor
  mount -t tmpfs -o mode=0755 dev "$1/dev"
  for d in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
    IFS=: read -r name major minor <<<"$d"
    mknod -m 0666 "$1/dev/$name" c "$major" "$minor"
  done
}

# A small ext4 file system on a loop device, mounted at $1 ("/boot").
mount_small_fs() {  # MOUNTPOINT SIZE_KIB
  truncate -s "${2}K" "$S/fs.img"
  mkfs.ext4 -q -F -m 0 -b 1024 -O ^has_journal "$S/fs.img"
  mount -o loop "$S/fs.img" "$1"
}

# Bytes available to unprivileged users at $1, as statvfs reports them.
avail_bytes() {
  local a s
  read -r a s < <(stat -f -c '%a %S' "$1")
  echo $((a * s))
}

# Fills the file system at $1 until about $2 bytes stay available.
fill_to() {  # MOUNTPOINT BYTES
  local now
  now=$(avail_bytes "$1")
  [ "$now" -gt "$2" ] || fail "only $now bytes free at $1"
  fallocate -l $((now - $2)) "$1/filler"
}

# Makes a test CA and leaf certificates under $S/pki.
#   make_ca NAME                 -> $S/pki/NAME.crt, NAME.key
#   make_cert CA CN [SAN...]     -> $S/pki/CN.crt, CN.key (signed by CA)
# valid for TW_CERT_DAYS days (2 unless set).
make_ca() {
  mkdir -p "$S/pki"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -days "${TW_CERT_DAYS:-2}" -subj "/CN=$1" -keyout "$S/pki/$1.key" -out "$S/pki/$1.crt" 2>/dev/null
}

make_cert() {
  local ca=$1 cn=$2
  shift 2
  local san="DNS:$cn"
  local extra
  for extra in "$@"; do san="$san,$extra"; done
  mkdir -p "$S/pki"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$cn" \
    -keyout "$S/pki/$cn.key" -out "$S/pki/$cn.csr" 2>/dev/null
  openssl x509 -req -in "$S/pki/$cn.csr" -CA "$S/pki/$ca.crt" -CAkey "$S/pki/$ca.key" \
    -CAcreateserial -days "${TW_CERT_DAYS:-2}" -extfile <(printf 'subjectAltName=%s\n' "$san") \
    -out "$S/pki/$cn.crt" 2>/dev/null
}

# Adds a CA to the system trust bundle that libcurl reads.
trust_ca() {
  cat "$S/pki/$1.crt" >> /etc/ssl/certs/ca-certificates.crt
}

# Installs an agent certificate and key for CERTNAME where the program looks.
install_agent_cert() {
  local ca=$1 certname=$2
  make_cert "$ca" "$certname"
  mkdir -p /etc/puppetlabs/puppet/ssl/certs /etc/puppetlabs/puppet/ssl/private_keys
  cp "$S/pki/$certname.crt" "/etc/puppetlabs/puppet/ssl/certs/$certname.pem"
  cp "$S/pki/$certname.key" "/etc/puppetlabs/puppet/ssl/private_keys/$certname.pem"
}

# Waits until something listens on HOST:PORT (TCP), at most ~10 s.
wait_port() {
  local host=$1 port=$2
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  fail "nothing listens on $host:$port"
}

# Makes ADDR a host that never answers on port 443: SYNs to it are dropped
# inside the test's network namespace, so a probe of it can only time out.
silent_on_443() {
  nft add table inet t
  nft add chain inet t out '{ type filter hook output priority 0; }'
  nft add rule inet t out ip daddr "$1" tcp dport 443 drop
}

# Starts the real node exporter on the textfile directory and prints one
# scrape of it.
node_exporter_scrape() {
  prometheus-node-exporter --web.listen-address=127.0.0.1:9100 --collector.disable-defaults \
    --collector.textfile --collector.textfile.directory=/var/lib/node_exporter \
    >"$S/node_exporter.log" 2>&1 &
  wait_port 127.0.0.1 9100
  curl -sS --noproxy '*' http://127.0.0.1:9100/metrics
}

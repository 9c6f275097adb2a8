#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and demo tarnwick-cli.
# Idempotent: packages already present are left alone; the package lists are
# refreshed only when something is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config
  # libraries
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev
  libabsl-dev tzdata
  protobuf-compiler protobuf-compiler-grpc libprotobuf-dev libgrpc++-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # fuzzing (libFuzzer) and symbolized sanitizer reports
  clang-14 libclang-rt-14-dev llvm-14
  # make format and make lint
  clang-format-14 clang-tidy-16 shellcheck
  # system-test sandbox and stand-ins
  util-linux mount e2fsprogs procps hostname iproute2 nftables openssl curl python3
  python3-grpcio
  time hyperfine faketime
  bash-completion zsh fish
  puppet-agent prometheus-node-exporter
  prometheus  # promtool, to lint the metrics files
  # Debian package (make deb) and its test in a throw-away root (make package-test)
  debhelper lintian scdoc mmdebstrap man-db
  # the release executables for other architectures, run in the tests; a
  # static shell and tools for the roots they run in, and a tracer for the
  # files they open
  qemu-user-static busybox-static strace
  # RPM packages of the release (scripts/release/rpm.sh) and their test
  rpm rpmlint cpio
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}; run as root to install them" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# Keep installed packages (the node exporter, the agent) from starting
# services on this machine.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod 0755 /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

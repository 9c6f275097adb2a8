#!/usr/bin/env bash
# Compiles every program source (no tests, no gRPC module) for syntax only
# with clang 16 and libc++ 16 against musl's headers, to catch what builds
# with glibc and libstdc++ alone. Needs clang-16, libc++-16-dev,
# libc++abi-16-dev and musl-dev, and a configured build directory for the
# generated headers.
#   scripts/check-portable.sh [-b BUILD] [--glibc]
# --glibc checks against glibc's headers instead (libc++ still): catches
# library features only, not C library extensions.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
libc=musl
while (($#)); do
  case $1 in
    -b) build=$(realpath "$2"); shift 2 ;;
    --glibc) libc=glibc; shift ;;
    *) echo "usage: $0 [-b BUILD] [--glibc]" >&2; exit 2 ;;
  esac
done

cxx=clang++-16
command -v "$cxx" >/dev/null || { echo "$cxx not found (apt-get install clang-16 libc++-16-dev libc++abi-16-dev musl-dev)" >&2; exit 2; }
[[ -f $build/generated/buildinfo.h ]] || { echo "$build: not a configured build directory" >&2; exit 2; }

arch=$(uname -m)
flags=(-std=c++2b -stdlib=libc++ -fsyntax-only -Wno-unused-command-line-argument
       -I"$root/src" -I"$build/generated")
if [[ $libc == musl ]]; then
  musl=/usr/include/$arch-linux-musl
  [[ -d $musl ]] || { echo "$musl not found (apt-get install musl-dev)" >&2; exit 2; }
  # libc++ first, then clang's own headers, then musl; the libraries'
  # headers (JSON, YAML, abseil, curl, OpenSSL) come from /usr/include after
  # musl's, so musl's C headers win.
  resdir=$("$cxx" -print-resource-dir)
  flags+=(-nostdinc -nostdinc++ -D_LIBCPP_HAS_MUSL_LIBC
          -isystem /usr/lib/llvm-16/include/c++/v1 -isystem "$resdir/include"
          -isystem "$musl" -idirafter /usr/include -idirafter "/usr/include/$arch-linux-gnu")
fi

mapfile -t sources < <(cd "$root" && find src/ -name '*.cc' ! -name '*_test.cc' \
  ! -path 'src/rpc/*' ! -name 'grpc_module.cc' ! -name 'test_*' | sort)

failed=()
for src in "${sources[@]}"; do
  if ! out=$(cd "$root" && "$cxx" "${flags[@]}" "$src" 2>&1); then
    failed+=("$src")
    printf '%s\n' "$out" | grep -m3 'error:' | sed "s|^|  |"
  fi
done
echo "$libc + libc++ 16: ${#sources[@]} sources, ${#failed[@]} failed"
for f in "${failed[@]}"; do echo "FAIL $f"; done
((${#failed[@]} == 0))

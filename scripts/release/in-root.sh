#!/usr/bin/env bash
# in-root.sh ARCHES: run by build.sh inside the throw-away build root, with
# the source tree at /build/src, the dependency cache at /opt/tarnwick-deps,
# the output directory at /out and the log directory at /logs.
#
# For each Debian architecture in ARCHES (comma-separated):
# - libcurl from Debian's source package, HTTP(S) only, over OpenSSL and
#   nghttp2, without the OpenSSL configuration file and without compiled-in
#   certificate paths (the program finds the system's trust store itself);
#   and yaml-cpp's static archive from Debian's package. Both are kept in
#   /opt/tarnwick-deps/<multiarch> with the versions for Built-Using.
# - the package, with dpkg-buildpackage and the profile
#   pkg.tarnwick-cli.static (see debian/rules).
set -euo pipefail

logs=/logs
export DEBIAN_FRONTEND=noninteractive
apt-get -q update >"$logs/apt-update.log" 2>&1 || { tail -n 20 "$logs/apt-update.log" >&2; exit 1; }

# The flags of a dependency build; changing them rebuilds the dependencies.
curl_flags=(
  -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS=-ffunction-sections -fdata-sections"
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_CURL_MANUAL=OFF
  -DHTTP_ONLY=ON -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_ALTSVC=ON
  -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_NTLM=ON
  -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON -DENABLE_THREADED_RESOLVER=ON -DENABLE_ARES=OFF
  -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON -DUSE_NGHTTP2=ON
  -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF
  -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DCURL_USE_LIBPSL=OFF -DENABLE_UNIX_SOCKETS=OFF
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF)

# build_deps ARCH: libcurl and yaml-cpp for ARCH, unless the cache has them
# for these source versions and flags.
build_deps() {
  local arch=$1 prefix curl_version yaml_version stamp
  prefix=/opt/tarnwick-deps/$DEB_HOST_MULTIARCH
  curl_version=$(apt-cache showsrc --only-source curl | sed -n 's/^Version: //p' | sort -V | tail -n 1)
  yaml_version=$(apt-cache policy "libyaml-cpp-dev:$arch" | sed -n 's/^ *Candidate: //p')
  stamp=$( (echo "v1 curl $curl_version yaml-cpp $yaml_version"; printf '%s\n' "${curl_flags[@]}") |
    sha256sum | cut -c1-16)
  if [ "$(cat "$prefix/stamp" 2>/dev/null)" = "$stamp" ]; then
    echo "in-root: $arch: libcurl $curl_version and yaml-cpp $yaml_version from the cache"
    return
  fi
  echo "in-root: $arch: building libcurl $curl_version, unpacking yaml-cpp $yaml_version"
  rm -rf "$prefix"
  mkdir -p "$prefix" /build/deps
  if [ ! -d /build/deps/curl ]; then
    (cd /build/deps && apt-get -q source "curl=$curl_version" && mv "curl-${curl_version%%-*}" curl) \
      >"$logs/curl-source.log" 2>&1 || { tail -n 20 "$logs/curl-source.log" >&2; return 1; }
  fi
  local cross=()
  if [ "$DEB_HOST_ARCH" != "$DEB_BUILD_ARCH" ]; then
    cross=(-DCMAKE_SYSTEM_NAME=Linux "-DCMAKE_SYSTEM_PROCESSOR=$DEB_HOST_GNU_CPU"
      "-DCMAKE_C_COMPILER=$DEB_HOST_GNU_TYPE-gcc" "-DCMAKE_LIBRARY_ARCHITECTURE=$DEB_HOST_MULTIARCH"
      "-DPKG_CONFIG_EXECUTABLE=/usr/bin/$DEB_HOST_GNU_TYPE-pkg-config")
  fi
  local b=/build/deps/curl-$arch
  rm -rf "$b"
  if ! { cmake -S /build/deps/curl -B "$b" -G Ninja "${cross[@]}" "${curl_flags[@]}" \
           "-DCMAKE_INSTALL_PREFIX=$prefix" \
           "-DNGHTTP2_LIBRARY=/usr/lib/$DEB_HOST_MULTIARCH/libnghttp2.a" \
           -DNGHTTP2_INCLUDE_DIR=/usr/include &&
         ninja -C "$b" && ninja -C "$b" install; } >"$logs/curl-$arch.log" 2>&1; then
    tail -n 30 "$logs/curl-$arch.log" >&2
    return 1
  fi
  # yaml-cpp: the archive and headers only (its CMake files name the shared
  # library, which is not there).
  (cd /build/deps && apt-get -q download "libyaml-cpp-dev:$arch=$yaml_version") \
    >"$logs/yaml-cpp-$arch.log" 2>&1 || { tail -n 20 "$logs/yaml-cpp-$arch.log" >&2; return 1; }
  local deb
  deb=$(ls /build/deps/libyaml-cpp-dev_*_"$arch".deb)
  dpkg-deb --fsys-tarfile "$deb" |
    tar -C "$prefix" -x ./usr/include "./usr/lib/$DEB_HOST_MULTIARCH/libyaml-cpp.a"
  printf 'curl (= %s), yaml-cpp (= %s)\n' "$curl_version" "$(dpkg-deb -f "$deb" Version)" \
    >"$prefix/built-using"
  echo "$stamp" >"$prefix/stamp"
}

IFS=, read -r -a arches <<<"$1"
for arch in "${arches[@]}"; do
  eval "$(dpkg-architecture -a"$arch" -f -s 2>/dev/null)"
  build_deps "$arch"
  echo "in-root: $arch: building the package"
  cd /build/src
  rm -rf obj-* debian/tarnwick-cli debian/.debhelper debian/files
  if ! DEB_BUILD_OPTIONS="nocheck noautodbgsym parallel=$(nproc)" \
       DEB_BUILD_PROFILES="pkg.tarnwick-cli.static nocheck" \
       dpkg-buildpackage -a"$arch" -b -d -us -uc >"$logs/package-$arch.log" 2>&1; then
    tail -n 40 "$logs/package-$arch.log" >&2
    echo "in-root: $arch: dpkg-buildpackage failed; the whole log is in $logs/package-$arch.log" >&2
    exit 1
  fi
  cp /build/tarnwick-cli_*_"$arch".deb /out/
  rm -f /build/*.deb /build/*.buildinfo /build/*.changes
done

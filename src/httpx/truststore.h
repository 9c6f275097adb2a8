// Where the system keeps its CA certificates. Each distribution has its own
// place, and a program that carries its own TLS libraries cannot count on
// the place they were built for, so every TLS client of the program (the
// management API, the security exporter, the log collector) asks here.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace httpx {

struct TrustStore {
  // A PEM bundle; empty: none.
  std::string File;
  // A directory of certificates under their subject-hash names
  // ("1a2b3c4d.0", as `openssl rehash` makes them); empty: none.
  std::string Dir;

  bool Empty() const { return File.empty() && Dir.empty(); }
};

// The bundle files looked for, in this order: Debian and Ubuntu; the RHEL
// family (two names); SUSE (two); the BSD-style name some others keep.
inline constexpr std::string_view kBundleFiles[] = {
    "etc/ssl/certs/ca-certificates.crt",
    "etc/pki/tls/certs/ca-bundle.crt",
    "etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "var/lib/ca-certificates/ca-bundle.pem",
    "etc/ssl/ca-bundle.pem",
    "etc/ssl/cert.pem",
};
// The hashed directory (OpenWrt keeps nothing else).
inline constexpr std::string_view kHashedDir = "etc/ssl/certs";

// The trust store under `root` ("/" in production). `certFile` and
// `certDir` are SSL_CERT_FILE and SSL_CERT_DIR (empty: unset); each one set
// replaces its own half of the search, as OpenSSL does: the file is
// otherwise the first of kBundleFiles that is a regular file (links
// followed), the directory kHashedDir when it is one.
TrustStore FindTrustStore(std::string_view root, std::string_view certFile,
                          std::string_view certDir);

// FindTrustStore for this system and its environment, looked up once per
// process. When nothing is found a DEBUG record says so and the TLS
// libraries keep their own defaults.
const TrustStore& SystemTrustStore();

// Points a libcurl transfer at SystemTrustStore(). Both halves are set, so
// that a bundle compiled in as libcurl's default is not also required to
// exist; an empty store leaves libcurl's defaults. `easy` is a CURL*
// (libcurl's handle type is void), so that this header needs no libcurl.
void UseSystemTrustStore(void* easy);

}  // namespace httpx

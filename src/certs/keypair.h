// The agent's TLS key pair, read and checked with OpenSSL before any
// connection uses it.
#pragma once

#include <string>

#include "util/error.h"

namespace certs {

// The certificate chain and the private key, as PEM.
struct KeyPair {
  std::string ChainPEM;
  std::string KeyPEM;
};

// Reads the certificate chain and the private key as a TLS library would load
// a key pair, so that every problem shows before any connection is made: the
// chain is every CERTIFICATE block of the file, in order; the key is
// re-encoded as unencrypted PKCS#8 after checking that it matches the leaf.
util::Expected<KeyPair> LoadKeyPair(const std::string& certPath, const std::string& keyPath);

// Overwrites a string that held key material before it is freed.
void Wipe(std::string& s);

}  // namespace certs

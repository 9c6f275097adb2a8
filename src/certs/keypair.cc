/*
 * Turns a certificate file and a key file into one checked pair of PEM strings. LoadKeyPair reads
 * both files, then ParseChain re-encodes the certificates and hands out the first as the leaf,
 * which ParseKey needs to check the private key against. That order is fixed, since the key cannot
 * be checked without a leaf. OpenSSL objects are held by owning pointers, so early returns free
 * them, and failures are sorted into memory shortage or bad input through OpenSSL's error queue.
 */
#include "certs/keypair.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "util/file.h"
#include "util/limits.h"

namespace certs {

namespace {

// Never prompts for a pass phrase: an encrypted key simply fails to load.
int NoPassphrase(char*, int, int, void*) { return -1; }

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// Copies the bytes out, because the pointer refers to the BIO's own buffer and dies with it.
std::string BioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<std::size_t>(n));
}

// Whether OpenSSL's last failure was an allocation (its queue is emptied):
// a certificate that could not be parsed for want of memory is not bad.
bool failedForMemory(bool orNearLimit) {
  bool memory = false;
  // Reads on after a match, so that no old entry is left to be blamed on a later call.
  while (unsigned long e = ERR_get_error()) {
    if (ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE) memory = true;
  }
  return memory || (orNearLimit && !util::ExhaustedMemory().empty());
}

std::string tlsOutOfMemory() { return "tls: " + util::LimitText(ENOMEM); }

// Every CERTIFICATE block of the file, in order, re-encoded as PEM; other
// blocks are skipped.
util::Expected<std::string> ParseChain(const std::string& pem, X509Ptr& leaf) {
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!in || !out) return util::Fail(tlsOutOfMemory());
  int count = 0;
  bool anyBlock = false;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    // Old entries must go first, or an earlier allocation failure would be taken for this call's.
    ERR_clear_error();
    // The end of the input also shows up as a failure here, so anything but a memory failure ends
    // the loop instead of being reported.
    if (PEM_read_bio(in.get(), &name, &header, &der, &len) != 1) {
      if (failedForMemory(false)) return util::Fail(tlsOutOfMemory());
      break;
    }
    anyBlock = true;
    bool isCert = std::strcmp(name, "CERTIFICATE") == 0;
    X509Ptr cert;
    if (isCert) {
      // d2i_X509 advances the pointer it is given; a copy keeps der at the start of the block for
      // OPENSSL_free.
      const unsigned char* p = der;
      cert.reset(d2i_X509(nullptr, &p, len));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    if (!isCert) continue;
    if (!cert) {
      if (failedForMemory(true)) return util::Fail(tlsOutOfMemory());
      // Counts certificates only: after two good ones and a skipped key block, a bad third is
      // reported as 3.
      return util::Fail("tls: failed to parse certificate " + std::to_string(count + 1));
    }
    PEM_write_bio_X509(out.get(), cert.get());
    // Comes after the write above, since the move leaves cert empty.
    if (count == 0) leaf = std::move(cert);
    ++count;
  }
  ERR_clear_error();
  if (count == 0) {
    // A file with only a private key ends here: a block was read, but count stayed 0.
    if (anyBlock) return util::Fail("tls: failed to find \"CERTIFICATE\" PEM block in certificate input");
    return util::Fail("tls: failed to find any PEM data in certificate input");
  }
  return BioText(out.get());
}

// The key as unencrypted PKCS#8 PEM, after checking it matches the leaf.
util::Expected<std::string> ParseKey(const std::string& pem, X509* leaf) {
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) return util::Fail(tlsOutOfMemory());
  ERR_clear_error();
  PKeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, &NoPassphrase, nullptr));
  if (!key && failedForMemory(true)) return util::Fail(tlsOutOfMemory());
  ERR_clear_error();
  if (!key) {
    if (pem.find("-----BEGIN") == std::string::npos) {
      return util::Fail("tls: failed to find any PEM data in key input");
    }
    return util::Fail("tls: failed to parse private key");
  }
  ERR_clear_error();
  if (X509_check_private_key(leaf, key.get()) != 1) {
    if (failedForMemory(true)) return util::Fail(tlsOutOfMemory());
    return util::Fail("tls: private key does not match public key");
  }
  BioPtr out(BIO_new(BIO_s_mem()));
  // The null cipher is what leaves the key unencrypted.
  if (!out || PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    if (!out || failedForMemory(true)) return util::Fail(tlsOutOfMemory());
    return util::Fail("tls: failed to encode private key");
  }
  std::string text = BioText(out.get());
  // The BIO's buffer still holds the plain key after the copy, so it is overwritten before the BIO
  // is freed.
  char* p = nullptr;
  long n = BIO_get_mem_data(out.get(), &p);
  if (p && n > 0) OPENSSL_cleanse(p, static_cast<std::size_t>(n));
  return text;
}

}  // namespace

void Wipe(std::string& s) {
  // Must precede clear(), which sets the size to 0 and would leave nothing to overwrite.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

util::Expected<KeyPair> LoadKeyPair(const std::string& certPath, const std::string& keyPath) {
  auto certPEM = util::ReadFile(certPath, util::kSmallFileMax);
  if (!certPEM) return util::Fail(certPEM.error());
  auto keyPEM = util::ReadFile(keyPath, util::kSmallFileMax);
  if (!keyPEM) return util::Fail(keyPEM.error());
  X509Ptr leaf;
  auto chain = ParseChain(*certPEM, leaf);
  if (!chain) {
    Wipe(*keyPEM);
    return util::Fail(chain.error());
  }
  auto key = ParseKey(*keyPEM, leaf.get());
  // Done before the result is tested, so the key text is wiped on success and failure alike.
  Wipe(*keyPEM);
  if (!key) return util::Fail(key.error());
  return KeyPair{std::move(*chain), std::move(*key)};
}

}  // namespace certs

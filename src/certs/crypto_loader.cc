// OpenSSL's libcrypto, loaded on first use instead of at start-up.
//
// Only reading the agent's certificate and key needs libcrypto, and only
// runs that talk to the management API (or name a certificate in
// PUPPETCERT) do that. Linking it costs every start a few milliseconds of
// loading and relocation; instead the functions below open "libcrypto.so.3"
// when one of them is first called and forward to it. libcurl, itself
// loaded on first use, links the same library, so one OpenSSL serves the
// whole process. If the library cannot be loaded every call fails the way
// OpenSSL reports failure (null, 0 or -1) and the error text says why.
#include <dlfcn.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Library {
  void* handle = nullptr;
  std::string error;
};

const Library& Crypto() {
  static const Library lib = [] {
    Library l;
    l.handle = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!l.handle) {
      const char* why = dlerror();
      l.error = std::string("cannot load libcrypto: ") + (why ? why : "unknown error");
    }
    return l;
  }();
  return lib;
}

void* Symbol(const char* name) {
  const Library& l = Crypto();
  return l.handle ? dlsym(l.handle, name) : nullptr;
}

}  // namespace

// Defines NAME with the signature OpenSSL's headers declare, forwarding to
// the loaded library; FAIL is returned when it is not there.
#define TW_FORWARD(ret, name, params, args, fail)                              \
  ret name params {                                                            \
    static const auto fn = reinterpret_cast<decltype(&::name)>(Symbol(#name)); \
    if (!fn) return fail;                                                      \
    return fn args;                                                            \
  }
#define TW_FORWARD_VOID(name, params, args)                                    \
  void name params {                                                           \
    static const auto fn = reinterpret_cast<decltype(&::name)>(Symbol(#name)); \
    if (fn) fn args;                                                           \
  }

extern "C" {

TW_FORWARD_VOID(CRYPTO_free, (void* p, const char* file, int line), (p, file, line))
TW_FORWARD_VOID(OPENSSL_cleanse, (void* p, size_t n), (p, n))
TW_FORWARD_VOID(ERR_clear_error, (void), ())
TW_FORWARD(unsigned long, ERR_get_error, (void), (), 0)
TW_FORWARD_VOID(EVP_PKEY_free, (EVP_PKEY * key), (key))
TW_FORWARD_VOID(X509_free, (X509 * cert), (cert))

void ERR_error_string_n(unsigned long e, char* buf, size_t len) {
  static const auto fn =
      reinterpret_cast<decltype(&::ERR_error_string_n)>(Symbol("ERR_error_string_n"));
  if (fn) {
    fn(e, buf, len);
  } else if (len > 0) {
    std::snprintf(buf, len, "%s", Crypto().error.c_str());
  }
}

TW_FORWARD(long, BIO_ctrl, (BIO * b, int cmd, long larg, void* parg), (b, cmd, larg, parg), 0)
TW_FORWARD(int, BIO_free, (BIO * b), (b), 0)
TW_FORWARD(BIO*, BIO_new, (const BIO_METHOD* type), (type), nullptr)
TW_FORWARD(BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len), nullptr)
TW_FORWARD(const BIO_METHOD*, BIO_s_mem, (void), (), nullptr)
TW_FORWARD(int, PEM_read_bio,
           (BIO * bp, char** name, char** header, unsigned char** data, long* len),
           (bp, name, header, data, len), 0)
TW_FORWARD(EVP_PKEY*, PEM_read_bio_PrivateKey,
           (BIO * bp, EVP_PKEY** x, pem_password_cb* cb, void* u), (bp, x, cb, u), nullptr)
TW_FORWARD(int, PEM_write_bio_PrivateKey,
           (BIO * bp, const EVP_PKEY* x, const EVP_CIPHER* enc, const unsigned char* kstr,
            int klen, pem_password_cb* cb, void* u),
           (bp, x, enc, kstr, klen, cb, u), 0)
TW_FORWARD(int, PEM_write_bio_X509, (BIO * bp, const X509* x), (bp, x), 0)
TW_FORWARD(X509*, d2i_X509, (X509 * *a, const unsigned char** in, long len), (a, in, len),
           nullptr)
TW_FORWARD(X509_NAME*, X509_get_subject_name, (const X509* x), (x), nullptr)
TW_FORWARD(int, X509_NAME_get_index_by_NID, (const X509_NAME* name, int nid, int lastpos),
           (name, nid, lastpos), -1)
TW_FORWARD(X509_NAME_ENTRY*, X509_NAME_get_entry, (const X509_NAME* name, int loc), (name, loc),
           nullptr)
TW_FORWARD(ASN1_STRING*, X509_NAME_ENTRY_get_data, (const X509_NAME_ENTRY* ne), (ne), nullptr)
TW_FORWARD(int, X509_check_private_key, (const X509* x, const EVP_PKEY* k), (x, k), 0)
TW_FORWARD(int, ASN1_STRING_to_UTF8, (unsigned char** out, const ASN1_STRING* in), (out, in), -1)

}  // extern "C"

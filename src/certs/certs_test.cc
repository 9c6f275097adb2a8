#include "certs/certs.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "certs/keypair.h"
#include "logger/logger.h"

namespace certs {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a string literal pointer.
    char tmpl[] = "/tmp/certs_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& contents) const {
    std::string p = path_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(p) << contents;
    return p;
  }

 private:
  std::string path_;
};

// A self-signed certificate with the given subject CN (none when empty), as PEM.
std::string MakeCertPEM(const std::string& cn, std::string* key_pem = nullptr) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  if (!cn.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  } else {
    // An organization entry keeps the subject non-empty while leaving out the CN, which is the
    // case the lookup has to handle.
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("org"), -1, -1, 0);
  }
  // Using the subject as issuer makes the certificate self-signed. Signing covers the fields set
  // so far, so it must come after all of them.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data;
  long len = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data returns a pointer into the BIO's own memory, so the text is copied out before
  // BIO_free and before data is reused for the key.
  std::string pem(data, static_cast<size_t>(len));
  if (key_pem) {
    BIO* kb = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
    len = BIO_get_mem_data(kb, &data);
    key_pem->assign(data, static_cast<size_t>(len));
    BIO_free(kb);
  }
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

// log_ collects the records of the current test. TearDown hands the logger a null stream while
// log_ still exists, so the logger is not left pointing at a destroyed member.
class CertsTest : public ::testing::Test {
 protected:
  void SetUp() override { logger::InitLogger(&log_, true); }
  void TearDown() override { logger::InitLogger(nullptr, false); }
  std::string Log() const { return log_.str(); }
  std::ostringstream log_;
  TempDir dir_;
};

// The chain file holds two certificates and only the first one's name may come back. A certificate
// without a CN gives an empty name.
TEST_F(CertsTest, CommonNameOfFirstCertificate) {
  std::string path = dir_.Write("chain.pem", MakeCertPEM("web01.acme") + MakeCertPEM("ca"));
  EXPECT_EQ(GetCommonNameFromCertFile(path), "web01.acme");
  EXPECT_EQ(GetCommonNameFromCertFile(dir_.Write("nocn.pem", MakeCertPEM(""))), "");
}

// Each case stops at a different stage: reading the file, finding a PEM block, or parsing the
// certificate. The key file is valid PEM, so it reaches the last stage. The garbage string is
// given an explicit length of 10 because it starts with a zero byte.
TEST_F(CertsTest, CertificateFileFailures) {
  std::string key;
  MakeCertPEM("x", &key);
  struct {
    std::string path;
    std::string record;
  } cases[] = {
      {dir_.path() + "/missing.pem", "\"msg\":\"failed to fetch hostcert\",\"error\":\"open "},
      {"", "\"msg\":\"failed to fetch hostcert\",\"error\":\"open : no such file"},
      {dir_.Write("garbage.pem", std::string("\x00\xff not pem", 10)),
       "\"msg\":\"failed to decode hostcert\"}"},
      {dir_.Write("key.pem", key), "\"msg\":\"failed to parse hostcert\",\"error\":\""},
  };
  for (const auto& c : cases) {
    // Emptying the stream ensures that the record found below was written by this case.
    log_.str("");
    EXPECT_EQ(GetCommonNameFromCertFile(c.path), "");
    EXPECT_NE(Log().find(c.record), std::string::npos) << c.path << "\n" << Log();
  }
}

TEST_F(CertsTest, KeyPairKeepsTheChainInOrderAndReencodesTheKey) {
  std::string key;
  std::string leaf = MakeCertPEM("web01.acme", &key);
  std::string ca = MakeCertPEM("ca");
  std::string other;
  MakeCertPEM("other", &other);
  std::string chain = dir_.Write("chain.pem", leaf + other + ca);
  auto pair = LoadKeyPair(chain, dir_.Write("key.pem", key));
  ASSERT_TRUE(pair) << pair.error().Text();
  EXPECT_EQ(pair->ChainPEM, leaf + ca);  // the key block between them is skipped
  EXPECT_TRUE(pair->KeyPEM.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pair->KeyPEM;
}

TEST_F(CertsTest, KeyPairFailures) {
  std::string key, otherKey;
  std::string cert = MakeCertPEM("web01.acme", &key);
  MakeCertPEM("other", &otherKey);
  std::string certFile = dir_.Write("cert.pem", cert);
  std::string keyFile = dir_.Write("key.pem", key);
  struct {
    std::string cert, key, want;
  } cases[] = {
      {certFile, dir_.Write("other.pem", otherKey), "tls: private key does not match public key"},
      {dir_.Write("nopem.pem", "not pem"), keyFile,
       "tls: failed to find any PEM data in certificate input"},
      {dir_.Write("keyonly.pem", key), keyFile,
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input"},
      {certFile, dir_.Write("nokey.pem", "not pem"),
       "tls: failed to find any PEM data in key input"},
      {certFile,
       dir_.Write("badkey.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
       "tls: failed to parse private key"},
      {dir_.path() + "/missing.pem", keyFile, "open " + dir_.path() + "/missing.pem"},
      {certFile, dir_.path() + "/missing.pem", "open " + dir_.path() + "/missing.pem"},
  };
  for (const auto& c : cases) {
    auto pair = LoadKeyPair(c.cert, c.key);
    ASSERT_FALSE(pair) << c.cert << " " << c.key;
    EXPECT_TRUE(pair.error().Text().starts_with(c.want)) << pair.error().Text();
  }
}

// README sorts ahead of both .pem files, as "R" precedes "W", but is passed over for lacking the
// suffix.
TEST_F(CertsTest, KeyDirectoryPicksFirstPemFileInByteOrder) {
  fs::create_directory(dir_.path() + "/a.pem");  // a directory: skipped
  dir_.Write("zeta.acme.pem", "k");
  dir_.Write("Web.acme.pem", "k");  // "W" sorts before "z" in byte order
  dir_.Write("README", "x");
  EXPECT_EQ(internal::CertnameFromKeyDir(dir_.path()), "Web.acme");
}

// The link itself is not a directory, so its name is accepted whatever it points to.
TEST_F(CertsTest, KeyDirectorySymlinkToDirectoryIsNotFollowed) {
  fs::create_directory(dir_.path() + "/real");
  fs::create_directory_symlink(dir_.path() + "/real", dir_.path() + "/link.pem");
  EXPECT_EQ(internal::CertnameFromKeyDir(dir_.path()), "link");
}

// The suffix match is case-sensitive, so host.PEM does not qualify. An existing directory without
// a match and a directory that cannot be opened both return empty but log different records.
TEST_F(CertsTest, KeyDirectoryWithoutCandidates) {
  dir_.Write("host.PEM", "k");
  dir_.Write("host", "k");
  EXPECT_EQ(internal::CertnameFromKeyDir(dir_.path()), "");
  EXPECT_NE(Log().find("\"msg\":\"no file found in the directory\",\"error\":null,\"path\":\"" +
                       dir_.path() + "\""),
            std::string::npos)
      << Log();
  log_.str("");
  EXPECT_EQ(internal::CertnameFromKeyDir(dir_.path() + "/none"), "");
  EXPECT_NE(Log().find("\"msg\":\"failed to list directory\",\"error\":\"open "), std::string::npos)
      << Log();
}

// "." sorts before "b", so .pem is reached first; removing its four-character suffix leaves an
// empty name, which is returned without going on to b.acme.pem.
TEST_F(CertsTest, BarePemEntryEndsTheSearchEmpty) {
  dir_.Write(".pem", "k");
  dir_.Write("b.acme.pem", "k");
  EXPECT_EQ(internal::CertnameFromKeyDir(dir_.path()), "");
}

TEST(CustomerID, SecondLabel) {
  struct {
    const char* certname;
    const char* want;
  } cases[] = {{"a.b.c", "b"}, {"web01.acme", "acme"}, {"nodot", ""},
               {"a.", ""},     {"a..c", ""},           {"", ""}};
  // In "a..c" the dots are at 1 and 2, so the label has length 2 - 1 - 1 = 0. In "a." the label
  // starts at the end of the string, which substr allows, giving an empty result.
  for (const auto& c : cases) EXPECT_EQ(GetCustomerID(c.certname), c.want) << c.certname;
}

}  // namespace
}  // namespace certs

#include "httpx/truststore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace httpx {
namespace {

namespace fs = std::filesystem;

// A throw-away root directory holding the fixture's files.
class Root {
 public:
  Root() {
    std::string tmpl = (fs::temp_directory_path() / "truststore.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~Root() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string at(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  void file(std::string_view rel, std::string_view text = "x") const {
    fs::create_directories(fs::path(at(rel)).parent_path());
    std::ofstream(at(rel)) << text;
  }
  void dir(std::string_view rel) const { fs::create_directories(at(rel)); }
  void link(std::string_view rel, std::string_view target) const {
    fs::create_directories(fs::path(at(rel)).parent_path());
    fs::create_symlink(std::string(target), at(rel));
  }

 private:
  std::string path_;
};

constexpr std::string_view kDebian = "etc/ssl/certs/ca-certificates.crt";
constexpr std::string_view kRHEL = "etc/pki/tls/certs/ca-bundle.crt";
constexpr std::string_view kRHELExtracted = "etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
constexpr std::string_view kSUSE = "var/lib/ca-certificates/ca-bundle.pem";
constexpr std::string_view kSUSEEtc = "etc/ssl/ca-bundle.pem";
constexpr std::string_view kCertPem = "etc/ssl/cert.pem";

struct Case {
  const char* name;
  // Files ("path") and links ("path -> target") under the root, in order.
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  std::string certFile, certDir;
  // Relative to the root, or absolute (a variable's value, taken as is).
  std::string wantFile, wantDir;
};

TEST(FindTrustStore, PicksEachDistributionsPlace) {
  const std::vector<Case> cases = {
      {"debian", {std::string(kDebian), "etc/ssl/certs/1a2b3c4d.0"}, {}, "", "",
       std::string(kDebian), "etc/ssl/certs"},
      {"rhel: the bundle before its extracted source, no hashed directory",
       {std::string(kRHELExtracted), std::string(kRHEL)}, {}, "", "", std::string(kRHEL), ""},
      {"rhel: extracted bundle alone", {std::string(kRHELExtracted)}, {}, "", "",
       std::string(kRHELExtracted), ""},
      {"rhel: the bundle is a relative link to the extracted one",
       {std::string(kRHELExtracted),
        std::string(kRHEL) + " -> ../../../pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       {}, "", "", std::string(kRHEL), ""},
      {"suse", {std::string(kSUSE), std::string(kSUSEEtc)}, {}, "", "", std::string(kSUSE), ""},
      {"suse: /etc/ssl alone", {std::string(kSUSEEtc)}, {}, "", "", std::string(kSUSEEtc), ""},
      {"cert.pem last of all", {std::string(kCertPem), std::string(kSUSEEtc)}, {}, "", "",
       std::string(kSUSEEtc), ""},
      {"cert.pem alone", {std::string(kCertPem)}, {}, "", "", std::string(kCertPem), ""},
      {"openwrt: hashed directory only", {"etc/ssl/certs/1a2b3c4d.0"}, {}, "", "", "",
       "etc/ssl/certs"},
      {"a dangling link and a directory are no bundle",
       {std::string(kRHEL) + " -> nowhere.crt", std::string(kSUSE)},
       {std::string(kDebian)}, "", "", std::string(kSUSE), "etc/ssl/certs"},
      {"etc/ssl/certs as a file is no directory", {"etc/ssl/certs"}, {}, "", "", "", ""},
      {"nothing at all", {}, {"etc/ssl", "etc/pki/tls"}, "", "", "", ""},
      {"SSL_CERT_FILE replaces the file only", {std::string(kDebian)}, {}, "/opt/ca.pem", "",
       "/opt/ca.pem", "etc/ssl/certs"},
      {"SSL_CERT_DIR replaces the directory only", {std::string(kRHEL)}, {}, "", "/opt/certs",
       std::string(kRHEL), "/opt/certs"},
      {"both variables, used even where nothing exists", {std::string(kDebian)}, {},
       "/missing/ca.pem", "/missing/certs", "/missing/ca.pem", "/missing/certs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Root root;
    for (const std::string& d : c.dirs) root.dir(d);
    for (const std::string& f : c.files) {
      if (auto arrow = f.find(" -> "); arrow != std::string::npos) {
        root.link(f.substr(0, arrow), f.substr(arrow + 4));
      } else {
        root.file(f);
      }
    }
    auto want = [&](const std::string& p) {
      return p.empty() || p.front() == '/' ? p : root.at(p);
    };
    TrustStore got = FindTrustStore(root.path(), c.certFile, c.certDir);
    EXPECT_EQ(got.File, want(c.wantFile));
    EXPECT_EQ(got.Dir, want(c.wantDir));
    EXPECT_EQ(got.Empty(), c.wantFile.empty() && c.wantDir.empty());
  }
}

constexpr std::string_view kCertA =
    "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----";
constexpr std::string_view kCertB =
    "-----BEGIN CERTIFICATE-----\nBBBB\n-----END CERTIFICATE-----";
constexpr std::string_view kCertC =
    "-----BEGIN CERTIFICATE-----\nCCCC\n-----END CERTIFICATE-----";

TEST(RootCertificatesPEM, BundleFileAsItIs) {
  Root root;
  std::string text = "# ACME Root\n" + std::string(kCertA) + "\n";
  root.file("ca.pem", text);
  // The file wins over a directory beside it.
  root.file("certs/1a2b3c4d.0", kCertB);
  auto got = RootCertificatesPEM({.File = root.at("ca.pem"), .Dir = root.at("certs")});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, text);
}

TEST(RootCertificatesPEM, HashedDirectoryCertificatesOnceInNameOrder) {
  Root root;
  root.file("certs/ACME_Root.crt", std::string("# comment\n") + std::string(kCertB) + "\n");
  root.link("certs/ffffffff.0", "ACME_Root.crt");
  root.file("certs/00aa00aa.1", std::string(kCertA) + "\ntrailing text\n" + std::string(kCertC));
  // Not certificates under hashed names: a revocation list, a private key,
  // a dangling link, other names.
  root.file("certs/00aa00aa.r0", "-----BEGIN X509 CRL-----\nZZZZ\n-----END X509 CRL-----\n");
  root.file("certs/12345678.0",
            "-----BEGIN PRIVATE KEY-----\nKKKK\n-----END PRIVATE KEY-----\n");
  root.link("certs/abcdef01.0", "gone.crt");
  root.file("certs/ABCDEF01.0", kCertC);
  root.file("certs/abcdef0.0", kCertC);
  root.file("certs/ca-certificates.crt", kCertC);
  root.dir("certs/abcdef02.0");
  auto got = RootCertificatesPEM({.Dir = root.at("certs")});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, std::string(kCertA) + "\n" + std::string(kCertC) + "\n" + std::string(kCertB) +
                      "\n");
}

TEST(RootCertificatesPEM, EmptyStoreAndUnreadablePlaces) {
  auto none = RootCertificatesPEM({});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");

  Root root;
  auto file = RootCertificatesPEM({.File = root.at("missing.pem")});
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().Text(), "open " + root.at("missing.pem") + ": no such file or directory");

  auto dir = RootCertificatesPEM({.Dir = root.at("missing")});
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Text(), "open " + root.at("missing") + ": no such file or directory");
}

}  // namespace
}  // namespace httpx

/*
 * Builds small file trees under a temporary root and checks which bundle file and which hashed
 * directory FindTrustStore picks there. One table drives the test: each case lists the files,
 * links and directories to create, the two override values, and the expected pair. The override
 * values are passed as arguments, so the test depends neither on the environment nor on the
 * machine's own certificates.
 */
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
    // mkdtemp replaces the X's in place, so it needs a writable string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "truststore.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // remove_all deletes symbolic links themselves and does not follow them, so a link's target
  // outside the root would survive.
  ~Root() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string at(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  void file(std::string_view rel, std::string_view text = "x") const {
    // Creating the parents has a side effect the cases count on: a file in etc/ssl/certs also
    // makes the hashed directory exist, so the "debian" case expects both halves.
    fs::create_directories(fs::path(at(rel)).parent_path());
    std::ofstream(at(rel)) << text;
  }
  void dir(std::string_view rel) const { fs::create_directories(at(rel)); }
  void link(std::string_view rel, std::string_view target) const {
    fs::create_directories(fs::path(at(rel)).parent_path());
    // The target is stored as given and need not exist, which allows dangling links. A relative
    // one is resolved from the link's own directory: from etc/pki/tls/certs, "../../.." leads to
    // etc.
    fs::create_symlink(std::string(target), at(rel));
  }

 private:
  std::string path_;
};

// Spelled out again here and not taken from kBundleFiles, so a changed entry there makes a case
// fail.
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
    // A new root for each case, so that no file of an earlier case can be found.
    Root root;
    for (const std::string& d : c.dirs) root.dir(d);
    for (const std::string& f : c.files) {
      if (auto arrow = f.find(" -> "); arrow != std::string::npos) {
        // The separator " -> " is four characters long: in "a -> b" it is found at 1, so the link
        // is substr(0, 1) and the target starts at 5.
        root.link(f.substr(0, arrow), f.substr(arrow + 4));
      } else {
        root.file(f);
      }
    }
    // An empty expectation stays empty and an absolute path stays as it is; a relative one is
    // placed under this case's root.
    auto want = [&](const std::string& p) {
      return p.empty() || p.front() == '/' ? p : root.at(p);
    };
    TrustStore got = FindTrustStore(root.path(), c.certFile, c.certDir);
    EXPECT_EQ(got.File, want(c.wantFile));
    EXPECT_EQ(got.Dir, want(c.wantDir));
    EXPECT_EQ(got.Empty(), c.wantFile.empty() && c.wantDir.empty());
  }
}

}  // namespace
}  // namespace httpx

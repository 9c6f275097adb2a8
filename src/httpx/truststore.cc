#include "httpx/truststore.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "logger/logger.h"
#include "util/file.h"
#include "util/syserr.h"

namespace httpx {

namespace {

std::string Join(std::string_view root, std::string_view rel) {
  std::string out(root);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

bool IsRegular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "1a2b3c4d.0": a certificate's name in a hashed directory. Revocation
// lists ("1a2b3c4d.r0") and the files the links point to are left out, so
// that each certificate is taken once.
bool IsHashedCertName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (std::size_t i = 0; i < 8; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return std::all_of(name.begin() + 9, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The certificate blocks of a PEM text, each with its final newline.
void AppendCertificates(std::string_view pem, std::string& out) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    std::size_t end = pem.find(kEnd, pos + kBegin.size());
    if (end == std::string_view::npos) return;
    end += kEnd.size();
    out.append(pem.substr(pos, end - pos));
    out.push_back('\n');
    pos = end;
  }
}

util::Expected<std::string> DirectoryPEM(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return util::Fail(util::SysError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (IsHashedCertName(e->d_name)) names.emplace_back(e->d_name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return util::Fail(util::SysError("read", dir, err));
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) {
    // A dangling link or an unreadable entry is skipped, as OpenSSL does
    // when it looks a certificate up there.
    auto text = util::ReadFile(Join(dir, name), util::kSmallFileMax);
    if (text) AppendCertificates(*text, out);
  }
  return out;
}

}  // namespace

TrustStore FindTrustStore(std::string_view root, std::string_view certFile,
                          std::string_view certDir) {
  TrustStore ts;
  if (!certFile.empty()) {
    ts.File = certFile;
  } else {
    for (std::string_view rel : kBundleFiles) {
      std::string path = Join(root, rel);
      if (IsRegular(path)) {
        ts.File = std::move(path);
        break;
      }
    }
  }
  if (!certDir.empty()) {
    ts.Dir = certDir;
  } else if (std::string dir = Join(root, kHashedDir); IsDirectory(dir)) {
    ts.Dir = std::move(dir);
  }
  return ts;
}

const TrustStore& SystemTrustStore() {
  static const TrustStore ts = [] {
    auto env = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string_view(v ? v : "");
    };
    TrustStore found = FindTrustStore("/", env("SSL_CERT_FILE"), env("SSL_CERT_DIR"));
    if (found.Empty()) {
      logger::Debug("no system CA certificates found; the TLS libraries keep their defaults");
    }
    return found;
  }();
  return ts;
}

util::Expected<std::string> RootCertificatesPEM(const TrustStore& store) {
  if (!store.File.empty()) return util::ReadFile(store.File, util::kLargeFileMax);
  if (!store.Dir.empty()) return DirectoryPEM(store.Dir);
  return std::string();
}

}  // namespace httpx

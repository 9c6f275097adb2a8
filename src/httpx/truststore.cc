/*
 * Finds the CA bundle file and the hashed certificate directory, each on its own, and hands them
 * to libcurl. UseSystemTrustStore asks SystemTrustStore, which runs FindTrustStore on the real
 * root with the environment's overrides and keeps the result for the life of the process.
 */
#include "httpx/truststore.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cstdlib>

#include "logger/logger.h"

namespace httpx {

namespace {

std::string Join(std::string_view root, std::string_view rel) {
  std::string out(root);
  // The roots "" and "/" both give "/etc/...", and "/tmp/r" gives "/tmp/r/etc/...".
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

}  // namespace

TrustStore FindTrustStore(std::string_view root, std::string_view certFile,
                          std::string_view certDir) {
  TrustStore ts;
  if (!certFile.empty()) {
    // Taken without a look at the disk: a path that does not exist does not bring the search back.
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
  // Initialised on the first call, also when threads race for it; later changes to the environment
  // have no effect.
  static const TrustStore ts = [] {
    auto env = [](const char* name) {
      const char* v = std::getenv(name);
      // An unset variable and an empty one are treated alike.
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

void UseSystemTrustStore(void* easy) {
  const TrustStore& ts = SystemTrustStore();
  if (ts.Empty()) return;
  curl_easy_setopt(easy, CURLOPT_CAINFO, ts.File.empty() ? nullptr : ts.File.c_str());
  curl_easy_setopt(easy, CURLOPT_CAPATH, ts.Dir.empty() ? nullptr : ts.Dir.c_str());
}

}  // namespace httpx

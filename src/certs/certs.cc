#include "certs/certs.h"

#include <dirent.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <vector>

#include "logger/logger.h"
#include "util/dir.h"
#include "util/file.h"
#include "util/syserr.h"

namespace certs {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Takes the earliest queued error and discards the rest, so a later OpenSSL failure is not
// reported with stale text. An empty queue yields code 0, hence the fixed message.
std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "malformed certificate";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Both branches judge the entry itself, so a symlink to a directory does not count as a directory.
// DT_UNKNOWN means the filesystem gave no type; if lstat then fails, the entry is treated as a
// non-directory.
bool IsDirectoryEntry(const std::string& dir, const dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
  struct stat st;
  std::string path = dir + "/" + e->d_name;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string CertPath(const std::string& certname) {
  return std::string(kCertDir) + "/" + certname + ".pem";
}

std::string KeyPath(const std::string& certname) {
  return std::string(kPrivateKeyDir) + "/" + certname + ".pem";
}

std::string GetCommonNameFromCertFile(const std::string& path) {
  auto contents = util::ReadFile(path, util::kSmallFileMax);
  if (!contents) {
    logger::Error("failed to fetch hostcert", "error", contents.error());
    return "";
  }
  // The BIO reads the buffer in place, so contents must outlive it; being declared first, it is
  // destroyed last.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(contents->data(), static_cast<int>(contents->size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // The first block is accepted whatever its label, so a private key gets past this point and
  // fails in d2i_X509 instead.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    logger::Error("failed to decode hostcert");
    return "";
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  // d2i_X509 advances the pointer it is given; passing a copy leaves data at the start of the
  // allocation for OPENSSL_free.
  const unsigned char* p = data;
  X509* cert = d2i_X509(nullptr, &p, len);
  OPENSSL_free(data);
  if (!cert) {
    logger::Error("failed to parse hostcert", "error", util::Error(OpenSSLErrorText()));
    return "";
  }
  std::string cn;
  X509_NAME* subject = X509_get_subject_name(cert);
  // Searching from -1 begins at the first entry, so the first of several CNs wins. Without a CN
  // the index is negative and the result is empty, with nothing logged.
  int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (idx >= 0) {
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n >= 0) {
      cn.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
      OPENSSL_free(utf8);
    }
  }
  X509_free(cert);
  return cn;
}

namespace internal {

std::string CertnameFromKeyDir(const std::string& dir) {
  util::DirReader d(dir);
  if (!d.Opened()) {
    logger::Debug("failed to list directory", "error", d.Err(), "path", dir);
    return "";
  }
  std::vector<std::pair<std::string, bool>> entries;
  while (const dirent* e = d.Next()) entries.emplace_back(e->d_name, IsDirectoryEntry(dir, e));
  // Half a listing could name another key than the first in byte order.
  if (d.Err()) {
    logger::Debug("failed to list directory", "error", d.Err(), "path", dir);
    return "";
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, is_dir] : entries) {
    if (is_dir) continue;
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".pem") == 0) {
      return name.substr(0, name.size() - 4);
    }
  }
  logger::Debug("no file found in the directory", "error", util::Error(), "path", dir);
  return "";
}

std::string HostnameFQDN() {
  char buf[256] = {};
  // The byte held back from the zeroed buffer keeps the name terminated.
  if (gethostname(buf, sizeof buf - 1) != 0) {
    logger::Debug("failed to get hostname", "error", util::SysError("gethostname", errno));
    return "";
  }
  std::string host = Lower(buf);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  // A failed lookup still gives a usable answer, the lowercased host name.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return host;
  std::string canon = res->ai_canonname ? res->ai_canonname : "";
  freeaddrinfo(res);
  if (!canon.empty() && canon.back() == '.') canon.pop_back();
  canon = Lower(canon);
  return canon.empty() ? host : canon;
}

}  // namespace internal

std::string GetCertname(const std::string& configured) {
  // Once PUPPETCERT is set its answer is final: if no name can be read, the result is empty and
  // the later sources are not tried.
  if (const char* cert = std::getenv("PUPPETCERT")) return GetCommonNameFromCertFile(cert);
  std::string name = internal::CertnameFromKeyDir(kPrivateKeyDir);
  if (!name.empty()) return name;
  if (!configured.empty()) return configured;
  return internal::HostnameFQDN();
}

std::string GetCustomerID(const std::string& certname) {
  auto first = certname.find('.');
  if (first == std::string::npos) return "";
  // For "a.b.c", first is 1 and second is 3, giving one character, "b". Without a second dot the
  // rest of the name is taken.
  auto second = certname.find('.', first + 1);
  return certname.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                 : second - first - 1);
}

}  // namespace certs

#include "api/velmora.h"

#include <absl/time/clock.h>
#include <absl/time/time.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "api/internal.h"
#include "buildinfo.h"
#include "certs/certs.h"
#include "logger/logger.h"
#include "prettyfmt/prettyfmt.h"
#include "tzdata/tzdata.h"
#include "util/file.h"
#include "util/limits.h"
#include "util/quote.h"
#include "util/syserr.h"

namespace api {

namespace {

// Overwrites a string that held key material before it is freed.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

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

std::string BioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<std::size_t>(n));
}

// Whether OpenSSL's last failure was an allocation (its queue is emptied):
// a certificate that could not be parsed for want of memory is not bad.
bool failedForMemory(bool orNearLimit) {
  bool memory = false;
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
    ERR_clear_error();
    if (PEM_read_bio(in.get(), &name, &header, &der, &len) != 1) {
      if (failedForMemory(false)) return util::Fail(tlsOutOfMemory());
      break;
    }
    anyBlock = true;
    bool isCert = std::strcmp(name, "CERTIFICATE") == 0;
    X509Ptr cert;
    if (isCert) {
      const unsigned char* p = der;
      cert.reset(d2i_X509(nullptr, &p, len));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    if (!isCert) continue;
    if (!cert) {
      if (failedForMemory(true)) return util::Fail(tlsOutOfMemory());
      return util::Fail("tls: failed to parse certificate " + std::to_string(count + 1));
    }
    PEM_write_bio_X509(out.get(), cert.get());
    if (count == 0) leaf = std::move(cert);
    ++count;
  }
  ERR_clear_error();
  if (count == 0) {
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
  if (!out || PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    if (!out || failedForMemory(true)) return util::Fail(tlsOutOfMemory());
    return util::Fail("tls: failed to encode private key");
  }
  std::string text = BioText(out.get());
  char* p = nullptr;
  long n = BIO_get_mem_data(out.get(), &p);
  if (p && n > 0) OPENSSL_cleanse(p, static_cast<std::size_t>(n));
  return text;
}

// Reads the certificate chain and the private key as a TLS library would load
// a key pair, so that every problem shows before any connection is made.
util::Expected<httpx::ClientCertificate> LoadKeyPair(const std::string& certPath,
                                                     const std::string& keyPath) {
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
  Wipe(*keyPEM);
  if (!key) return util::Fail(key.error());
  return httpx::ClientCertificate{std::move(*chain), std::move(*key)};
}

std::string Format(const char* format, std::int64_t n) {
  std::string f(format);
  auto pos = f.find("%d");
  return f.replace(pos, 2, std::to_string(n));
}

// Closes a body, logging a failure (server endpoints).
void CloseLogged(httpx::Response& resp) {
  if (!resp.Body) return;
  if (util::Error err = resp.Body->Close()) logger::Error("failed to close body", "error", err);
}

// Closes a body, ignoring a failure (service window endpoints).
void CloseQuietly(httpx::Response& resp) {
  if (resp.Body) resp.Body->Close();
}

class velmoraClient final : public VelmoraClient {
 public:
  velmoraClient(std::string apiURL, bool notifyInstallScriptFailure, std::string certPath,
                std::string keyPath)
      : apiURL(std::move(apiURL)),
        notifyInstallScriptFailure(notifyInstallScriptFailure),
        certPath(std::move(certPath)),
        keyPath(std::move(keyPath)) {}

  util::Error CloseServiceWindow(const std::string& windowType, const std::string& certname,
                                 const std::string& timezone, const std::string& comment) override;
  util::Expected<httpx::Response> FetchServiceWindowStatus() override;
  util::Expected<CustomerSettings> GetCustomerSettings(const std::string& customerID) override;
  util::Expected<std::string> GetServerEnvironment(const std::string& certname) override;
  util::Expected<ServiceWindow> GetServiceWindowStatus() override;
  util::Error NotifyInstallScriptFailure(const InstallScriptInput& input) override;
  util::Error ServerPing() override;
  util::Error UpdatePuppetLastRunReport() override;
  util::Error VerifyInstallToken(const InstallScriptInput& input) override;

 private:
  util::Expected<httpx::Transport> getCustomHTTPTransportWithPuppetCerts() const;
  util::Expected<httpx::Response> apiCallWithTransport(const std::string& url,
                                                       std::optional<std::string> body,
                                                       const std::string& method) const;
  util::Expected<std::string> readPuppetLastRunReport() const;

  const std::string apiURL;
  const bool notifyInstallScriptFailure;
  const std::string certPath;
  const std::string keyPath;
};

util::Expected<httpx::Transport> velmoraClient::getCustomHTTPTransportWithPuppetCerts() const {
  auto pair = LoadKeyPair(certPath, keyPath);
  if (!pair) {
    logger::Error("failed to load certifcate", "error", pair.error(), "cert", certPath, "cert",
                  keyPath);
    return util::Fail(pair.error());
  }
  httpx::Transport t;
  t.Certificate = std::move(*pair);
  t.UseEnvironmentProxy = false;
  t.HTTP1Only = true;
  return t;
}

util::Expected<httpx::Response> velmoraClient::apiCallWithTransport(
    const std::string& url, std::optional<std::string> body, const std::string& method) const {
  auto transport = getCustomHTTPTransportWithPuppetCerts();
  if (!transport) {
    logger::Error("failed to load host cert & key pair", "error", transport.error().Text());
    return util::Fail(transport.error());
  }
  httpx::Client client{.Transport = std::move(*transport), .Timeout = kRequestTimeout};
  auto request = httpx::NewRequest(method, url, std::move(body));
  if (!request) {
    Wipe(client.Transport.Certificate->KeyPEM);
    logger::Error("failed to create API request to velmora");
    return util::Fail(request.error());
  }
  request->Headers.emplace_back("Content-Type", "application/json");
  auto resp = client.Do(*request);
  Wipe(client.Transport.Certificate->KeyPEM);
  if (!resp) {
    logger::Error("failed to make API request to velmora");
    return util::Fail(resp.error());
  }
  return resp;
}

util::Error velmoraClient::ServerPing() {
  std::string url = apiURL + "/servers/ping";
  auto resp = apiCallWithTransport(url, std::nullopt, "PUT");
  if (!resp) {
    logger::Error("error occurred while trying to inform velmora about puppet run", "error",
                  resp.error(), "url", url);
    return resp.error();
  }
  CloseLogged(*resp);
  return util::Error();
}

util::Expected<std::string> velmoraClient::readPuppetLastRunReport() const {
  PuppetLastRunReport report;
  report.IsLastRunYamlFileNotPresent = true;
  struct stat st;
  if (::stat(kLastRunReportPath, &st) == 0) {
    auto data = util::ReadFile(kLastRunReportPath, util::kLargeFileMax);
    if (!data) {
      logger::Error("failed to read last run report", "error", data.error());
      return util::Fail(data.error());
    }
    auto parsed = parseLastRunReport(*data);
    if (!parsed) {
      logger::Error("failed to unmarshal last run report yaml", "error", parsed.error());
      return util::Fail(parsed.error());
    }
    report = *parsed;
    report.IsLastRunYamlFileNotPresent = false;
  } else if (errno != ENOENT) {
    util::Error err = util::SysError("stat", kLastRunReportPath, errno);
    logger::Error("failed to stat last run report", "error", err);
    return util::Fail(err);
  }
  auto body = encodeLastRunReport(report);
  if (!body) {
    logger::Error("failed to marshal last run report into json", "error", body.error());
    return util::Fail(body.error());
  }
  return body;
}

util::Error velmoraClient::UpdatePuppetLastRunReport() {
  std::string url = apiURL + "/servers/puppet_last_run_report";
  auto body = readPuppetLastRunReport();
  if (!body) return body.error();
  auto resp = apiCallWithTransport(url, std::move(*body), "PUT");
  if (!resp) {
    logger::Error("error occurred while trying to inform velmora about puppet run", "error",
                  resp.error(), "url", url);
    return resp.error();
  }
  if (resp->StatusCode == 204) {
    CloseLogged(*resp);
    return util::Error();
  }
  util::Error err =
      decodeAPIError(*resp->Body, resp->StatusCode, "failed to inform about latest puppet run status");
  CloseLogged(*resp);
  return err;
}

util::Expected<std::string> velmoraClient::GetServerEnvironment(const std::string& certname) {
  std::string url = apiURL + "/servers/environment/certname/" + escapePathSegment(certname);
  auto resp = apiCallWithTransport(url, std::nullopt, "GET");
  if (!resp) return util::Fail(util::Error::Wrap("failed to fetch the puppet environment: %w", resp.error()));
  if (resp->StatusCode != 200) {
    CloseLogged(*resp);
    return util::Fail(Format("unexpected status code fetching the puppet environment: %d",
                             resp->StatusCode));
  }
  auto bytes = resp->Body->ReadAll();
  CloseLogged(*resp);
  if (!bytes) return util::Fail(util::Error::Wrap("failed to decode the puppet environment: %w", bytes.error()));
  auto envelope = decodeEnvelope<ServerEnvironment>(*bytes, true);
  if (!envelope) {
    return util::Fail(util::Error::Wrap("failed to decode the puppet environment: %w", envelope.error()));
  }
  return envelope->Data.Environment;
}

util::Expected<CustomerSettings> velmoraClient::GetCustomerSettings(const std::string& customerID) {
  std::string url = apiURL + "/customer/settings/" + escapePathSegment(customerID);
  auto resp = apiCallWithTransport(url, std::nullopt, "GET");
  if (!resp) return util::Fail(util::Error::Wrap("failed to fetch customer settings: %w", resp.error()));
  if (resp->StatusCode != 200) {
    util::Error err =
        decodeAPIError(*resp->Body, resp->StatusCode,
                       Format("unexpected status code fetching customer settings: %d", resp->StatusCode));
    CloseLogged(*resp);
    return util::Fail(err);
  }
  auto bytes = resp->Body->ReadAll();
  CloseLogged(*resp);
  if (!bytes) return util::Fail(util::Error::Wrap("failed to decode customer settings: %w", bytes.error()));
  auto envelope = decodeEnvelope<CustomerSettings>(*bytes, true);
  if (!envelope) {
    return util::Fail(util::Error::Wrap("failed to decode customer settings: %w", envelope.error()));
  }
  return envelope->Data;
}

namespace {

// One request of the install-script operations: the plain client (no client
// certificate, no time limit), the token kept out of every record.
util::Expected<httpx::Response> installScriptCall(const char* method, const std::string& url,
                                                  const char* createFailed, const char* sendFailed) {
  std::string shown = httpx::RedactURL(url);
  auto request = httpx::NewRequest(method, url, std::nullopt);
  if (!request) {
    logger::Error(createFailed, "error", request.error(), "url", shown);
    return util::Fail(request.error());
  }
  auto resp = httpx::Client{}.Do(*request);
  if (!resp) {
    logger::Error(sendFailed, "error", resp.error(), "url", shown);
    return util::Fail(resp.error());
  }
  return resp;
}

}  // namespace

util::Error velmoraClient::VerifyInstallToken(const InstallScriptInput& input) {
  std::string url = apiURL + "/servers/install-script/verify/certname/" +
                    escapePathSegment(input.Certname) + "?token=" + queryEscape(input.Token);
  auto resp = installScriptCall("GET", url, "failed to create request for validating install token",
                                "error occurred while requesting client to validate install token");
  if (!resp) return resp.error();
  util::Error err;
  switch (resp->StatusCode) {
    case 200:
      break;
    case 400:
      err = decodeAPIError(*resp->Body, 400, "failed to validate install token");
      break;
    case 401:
      err = decodeAPIError(*resp->Body, 401, "invalid token");
      break;
    case 406:
      err = decodeAPIError(*resp->Body, 406, "invalid token or certname");
      break;
    default:
      logger::Error("failed to validate install token", "http_status", resp->StatusCode);
      err = util::Error("failed to validate install token");
      break;
  }
  CloseLogged(*resp);
  return err;
}

util::Error velmoraClient::NotifyInstallScriptFailure(const InstallScriptInput& input) {
  if (!notifyInstallScriptFailure) return util::Error();
  std::string url = apiURL + "/servers/install-script-failure/certname/" +
                    escapePathSegment(input.Certname) + "?token=" + queryEscape(input.Token);
  auto resp = installScriptCall("PUT", url, "failed to create request for notifying script failure",
                                "error occurred after notifying script failure");
  if (!resp) return resp.error();
  util::Error err;
  switch (resp->StatusCode) {
    case 200:
      break;
    case 204: {
      std::string text = std::string("\nInstallation setup failed, please contact ") +
                         buildinfo::kSupportEmail +
                         "\nDon't worry, velmora has the failed logs to analyze it.\n";
      prettyfmt::Print(text);
      break;
    }
    case 401:
      err = decodeAPIError(*resp->Body, 401, "invalid token");
      break;
    case 406:
      err = decodeAPIError(*resp->Body, 406, "invalid token or certname");
      break;
    default:
      err = decodeAPIError(*resp->Body, resp->StatusCode,
                           "failed to notify about script failure to velmora");
      break;
  }
  CloseLogged(*resp);
  return err;
}

util::Expected<httpx::Response> velmoraClient::FetchServiceWindowStatus() {
  return apiCallWithTransport(apiURL + "/window/now", std::nullopt, "GET");
}

util::Expected<ServiceWindow> velmoraClient::GetServiceWindowStatus() {
  auto resp = FetchServiceWindowStatus();
  if (!resp) {
    logger::Error("unexpected error fetching service window url", "error", resp.error().Text());
    return util::Fail(resp.error());
  }
  httpx::ParsedResponse parsed = httpx::ParseResponse(*resp);
  CloseQuietly(*resp);
  if (parsed.Err) {
    logger::Error("unexpected error reading response body", "error", parsed.Err);
    return util::Fail(parsed.Err);
  }
  if (parsed.StatusCode != 200) {
    httpx::BytesBody body(std::move(parsed.Body));
    return util::Fail(decodeAPIError(
        body, parsed.StatusCode,
        Format("unexpected non-200 HTTP status code received: %d", parsed.StatusCode)));
  }
  auto details = GetServiceWindowDetails(parsed.Body);
  if (!details) {
    logger::Error("unable to determine the service window", "error", details.error());
    return util::Fail(details.error());
  }
  return details->Data;
}

util::Error velmoraClient::CloseServiceWindow(const std::string& windowType,
                                              const std::string& certname,
                                              const std::string& timezone,
                                              const std::string& comment) {
  std::string customerID = certs::GetCustomerID(certname);
  auto zone = loadTimeZone(timezone);
  if (!zone) {
    logger::Error("failed to get timezone of provided location", "error", zone.error(), "location",
                  timezone);
    return zone.error();
  }
  std::string date = windowDate(absl::Now(), *zone);
  std::string url = apiURL + "/window/close/customer/" + escapePathSegment(customerID) +
                    "/certname/" + escapePathSegment(certname) + "/date/" +
                    escapePathSegment(date) + "/type/" + escapePathSegment(windowType);
  auto resp = apiCallWithTransport(url, closeWindowBody(comment), "PUT");
  if (!resp) {
    logger::Error("closing service window failed", "error", resp.error().Text());
    return resp.error();
  }
  util::Error err;
  switch (resp->StatusCode) {
    case 202:
    case 204:
    case 208:
      break;
    default:
      err = decodeAPIError(*resp->Body, resp->StatusCode,
                           Format("incorrect response code received from API: %d", resp->StatusCode));
      break;
  }
  CloseQuietly(*resp);
  return err;
}

}  // namespace

std::string escapePathSegment(std::string_view value) {
  if (value == "." || value == "..") {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) out += "%2E";
    return out;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string queryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string closeWindowBody(std::string_view comment) {
  // The layout peers have always seen; the string itself is JSON's, bytes
  // that are not UTF-8 going out as U+FFFD.
  return "{\"comments\": " +
         nlohmann::json(std::string(comment))
             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "}";
}

util::Expected<absl::TimeZone> loadTimeZone(const std::string& name) {
  if (name.empty() || name == "UTC") return absl::UTCTimeZone();
  if (name == "Local") return absl::LocalTimeZone();
  // The name comes from the API: it may only name a file inside the zone
  // database, never a path elsewhere.
  bool dotDot = false;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) dotDot = true;
    start = end + 1;
  }
  if (dotDot || name[0] == '/' || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos || name.find(':') != std::string::npos) {
    return util::Fail("time: invalid location name");
  }
  absl::TimeZone zone;
  if (!absl::LoadTimeZone(name, &zone)) return util::Fail("unknown time zone " + name);
  return zone;
}

std::string windowDate(absl::Time now, const absl::TimeZone& zone) {
  return absl::FormatTime("%Y-%m-%d", now, zone);
}

std::string GetVelmoraURL() {
  const char* env = std::getenv("VELMORA_ENV");
  if (env && std::strcmp(env, "1") == 0) return buildinfo::kBetaApiURL;
  return buildinfo::kApiURL;
}

std::unique_ptr<VelmoraClient> NewVelmoraClient(std::string apiURL, bool notifyInstallScriptFailure,
                                                const std::string& certname) {
  return std::make_unique<velmoraClient>(std::move(apiURL), notifyInstallScriptFailure,
                                         certs::CertPath(certname), certs::KeyPath(certname));
}

}  // namespace api

// Abseil looks zones up through this factory: the system's zoneinfo first,
// as without it, and the copy built into the executable on hosts that ship
// none (routers). A constant, so it costs runs that never look up a zone
// nothing. Defined here, beside loadTimeZone, so that every program using the
// API client links it in.
namespace absl {
ABSL_NAMESPACE_BEGIN
namespace time_internal::cctz_extension {
ZoneInfoSourceFactory zone_info_source_factory = tzdata::SystemThenBuiltIn;
}  // namespace time_internal::cctz_extension
ABSL_NAMESPACE_END
}  // namespace absl

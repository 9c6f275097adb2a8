#include "api/velmora.h"

#include <absl/time/clock.h>
#include <absl/time/time.h>
#include <fcntl.h>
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
#include "certs/keypair.h"
#include "logger/logger.h"
#include "prettyfmt/prettyfmt.h"
#include "tzdata/tzdata.h"
#include "util/file.h"
#include "util/quote.h"
#include "util/syserr.h"
#include "util/url.h"

namespace api {

namespace {

// Replaces the first "%d" with the number: "unexpected status code fetching customer settings: %d"
// with 503 ends in ": 503". The format must contain "%d", since replace throws std::out_of_range
// when find returned npos.
std::string Format(const char* format, std::int64_t n) {
  std::string f(format);
  auto pos = f.find("%d");
  return f.replace(pos, 2, std::to_string(n));
}

// Closes a body, logging a failure (server endpoints).
void CloseLogged(httpx::Response& resp) {
  if (!resp.Body) return;
  // A failure to close is only logged, so it cannot replace the result the caller has already
  // worked out.
  if (util::Error err = resp.Body->Close()) logger::Error("failed to close body", "error", err);
}

// Closes a body, ignoring a failure (service window endpoints).
void CloseQuietly(httpx::Response& resp) {
  // The reply is read already; a failed close changes nothing for the caller.
  if (resp.Body) util::Ignore(resp.Body->Close());
}

class velmoraClient final : public VelmoraClient {
 public:
  // The parameters share the members' names. Inside the parentheses of the initialiser list the
  // name means the parameter, so each argument is moved into its member.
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

  // Joined directly with paths that begin with "/", so it is expected without a trailing slash.
  const std::string apiURL;
  // When false, NotifyInstallScriptFailure returns success without sending anything; no other
  // method reads it.
  const bool notifyInstallScriptFailure;
  // Only the paths are kept. The files are read anew for each request that uses them, so a renewed
  // certificate takes effect without building a new client.
  const std::string certPath;
  const std::string keyPath;
};

util::Expected<httpx::Transport> velmoraClient::getCustomHTTPTransportWithPuppetCerts() const {
  auto pair = certs::LoadKeyPair(certPath, keyPath);
  if (!pair) {
    logger::Error("failed to load certifcate", "error", pair.error(), "cert", certPath, "cert",
                  keyPath);
    return util::Fail(pair.error());
  }
  httpx::Transport t;
  t.Certificate = httpx::ClientCertificate{std::move(pair->ChainPEM), std::move(pair->KeyPEM)};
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
    certs::Wipe(client.Transport.Certificate->KeyPEM);
    logger::Error("failed to create API request to velmora");
    return util::Fail(request.error());
  }
  request->Headers.emplace_back("Content-Type", "application/json");
  auto resp = client.Do(*request);
  certs::Wipe(client.Transport.Certificate->KeyPEM);
  if (!resp) {
    logger::Error("failed to make API request to velmora");
    return util::Fail(resp.error());
  }
  return resp;
}

// Any reply counts as success, as the status is not examined; an error means that no reply was
// obtained.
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

// Produces the JSON body for UpdatePuppetLastRunReport. A missing report file is a normal case and
// gives empty values with the flag set, while a file that cannot be read or parsed is an error and
// nothing is sent.
util::Expected<std::string> velmoraClient::readPuppetLastRunReport() const {
  PuppetLastRunReport report;
  // Assumed absent until the file has been read and parsed; the successful branch below resets it.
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
    // Only ENOENT means that there is no report. Another failure, such as EACCES on a directory,
    // must not be told to the API as an absent file.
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
  // Only 204 is success. Any other status, 200 included, goes on to decodeAPIError and ends as an
  // error.
  if (resp->StatusCode == 204) {
    CloseLogged(*resp);
    return util::Error();
  }
  // The error text is in the body, so it is decoded before the body is closed.
  util::Error err =
      decodeAPIError(*resp->Body, resp->StatusCode, "failed to inform about latest puppet run status");
  CloseLogged(*resp);
  return err;
}

util::Expected<std::string> velmoraClient::GetServerEnvironment(const std::string& certname) {
  std::string url = apiURL + "/servers/environment/certname/" +
                    util::PercentEncode(certname, util::Escape::PathSegment);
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
  std::string url =
      apiURL + "/customer/settings/" + util::PercentEncode(customerID, util::Escape::PathSegment);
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
  // The URL carries the token in its query, so the log lines below use this form and not url
  // itself.
  std::string shown = httpx::RedactURL(url);
  auto request = httpx::NewRequest(method, url, std::nullopt);
  if (!request) {
    logger::Error(createFailed, "error", request.error(), "url", shown);
    return util::Fail(request.error());
  }
  // A default client reads no certificate or key file, so these operations also work on a host
  // that does not have them yet.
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
                    util::PercentEncode(input.Certname, util::Escape::PathSegment) +
                    "?token=" + util::PercentEncode(input.Token, util::Escape::Query);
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
                    util::PercentEncode(input.Certname, util::Escape::PathSegment) +
                    "?token=" + util::PercentEncode(input.Token, util::Escape::Query);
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

// The body arrives open and unread, and the caller has to close it. GetServiceWindowStatus builds
// on this call and does so.
util::Expected<httpx::Response> velmoraClient::FetchServiceWindowStatus() {
  return apiCallWithTransport(apiURL + "/window/now", std::nullopt, "GET");
}

util::Expected<ServiceWindow> velmoraClient::GetServiceWindowStatus() {
  auto resp = FetchServiceWindowStatus();
  if (!resp) {
    logger::Error("unexpected error fetching service window url", "error", resp.error().Text());
    return util::Fail(resp.error());
  }
  // ParseResponse takes the text out of the body, so it must run before the close; from here on
  // only parsed is used.
  httpx::ParsedResponse parsed = httpx::ParseResponse(*resp);
  CloseQuietly(*resp);
  if (parsed.Err) {
    logger::Error("unexpected error reading response body", "error", parsed.Err);
    return util::Fail(parsed.Err);
  }
  if (parsed.StatusCode != 200) {
    // The original body has been consumed, so its text is wrapped in a new one for decodeAPIError
    // to read. Only the Body member is moved from; StatusCode stays usable below.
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
  std::string url = apiURL + "/window/close/customer/" +
                    util::PercentEncode(customerID, util::Escape::PathSegment) + "/certname/" +
                    util::PercentEncode(certname, util::Escape::PathSegment) + "/date/" +
                    util::PercentEncode(date, util::Escape::PathSegment) + "/type/" +
                    util::PercentEncode(windowType, util::Escape::PathSegment);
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

std::string closeWindowBody(std::string_view comment) {
  // The layout peers have always seen; the string itself is JSON's, bytes
  // that are not UTF-8 going out as U+FFFD.
  return "{\"comments\": " +
         nlohmann::json(std::string(comment))
             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "}";
}

util::Expected<absl::TimeZone> loadTimeZone(const std::string& name) {
  // These names are matched exactly, case included. Returning here for an empty name also makes
  // name[0] below valid.
  if (name.empty() || name == "UTC") return absl::UTCTimeZone();
  if (name == "Local") return absl::LocalTimeZone();
  // The name comes from the API: it may only name a file inside the zone
  // database, never a path elsewhere.
  bool dotDot = false;
  // Checks each part between slashes, so "a..b" is accepted but "a/.." is not: the parts are "a"
  // at 0 and ".." at 2, then start becomes 5, past the size of 4, and the loop ends. Allowing
  // start to equal the size covers the empty part after a trailing slash.
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) dotDot = true;
    start = end + 1;
  }
  // The colon test also keeps out the "file:" and "libc:" prefixes, to which the cctz library
  // inside Abseil gives a meaning of their own.
  if (dotDot || name[0] == '/' || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos || name.find(':') != std::string::npos) {
    return util::Fail("time: invalid location name");
  }
  absl::TimeZone zone;
  // On failure Abseil sets zone to UTC, so the result must be checked or an unknown name would
  // silently yield UTC dates.
  if (!absl::LoadTimeZone(name, &zone)) return util::Fail("unknown time zone " + name);
  return zone;
}

std::string windowDate(absl::Time now, const absl::TimeZone& zone) {
  // The same instant can fall on different dates: 23:30 UTC on 2026-01-01 is 00:30 in
  // Europe/Berlin, which gives "2026-01-02".
  return absl::FormatTime("%Y-%m-%d", now, zone);
}

std::string GetVelmoraURL() {
  const char* env = std::getenv("VELMORA_ENV");
  // Only the exact value "1" selects the beta address; an unset variable, "" or "true" gives the
  // normal one. The null test must come first, as strcmp needs a string.
  if (env && std::strcmp(env, "1") == 0) return buildinfo::kBetaApiURL;
  return buildinfo::kApiURL;
}

// The concrete class is local to this source, so other code obtains a client here. The key pair is
// not loaded yet: a missing or mismatched file shows at the first request that needs it.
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
// Abseil may be configured to wrap its names in an inline namespace. The macro places this
// definition in the same one, so that it defines the variable Abseil reads and not a separate one.
ABSL_NAMESPACE_BEGIN
namespace time_internal::cctz_extension {
ZoneInfoSourceFactory zone_info_source_factory = tzdata::SystemThenBuiltIn;
}  // namespace time_internal::cctz_extension
ABSL_NAMESPACE_END
}  // namespace absl

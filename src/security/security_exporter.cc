/*
 * Talks to the security exporter over HTTP and turns its JSON replies into records. Each client
 * call goes through send, which reports transport failures as errors but leaves the status code to
 * the caller, and then through a decoder built on decode, which parses the body and lets a
 * per-record function fill the fields. Errors travel back as values, and JSON exceptions raised by
 * parsing are caught on the way. The to_json functions write the same keys that the decoders read.
 */
#include "security/security_exporter.h"

#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

#include "httpx/httpx.h"
#include "logger/logger.h"
#include "util/quote.h"

namespace security {

namespace {

using nlohmann::json;

constexpr std::chrono::seconds kScanTimeout{360};
// Far above any real reply; keeps a broken exporter from filling memory.
constexpr std::size_t kMaxReplyBytes = 64u << 20;

// ---- JSON ------------------------------------------------------------------

const char* typeName(const json& v) { return v.type_name(); }

// The message names the key and both types, as in: cannot decode "total_cves": want an integer,
// got string.
util::Error wrongType(std::string_view key, const char* want, const json& got) {
  return util::Error("cannot decode " + util::Quote(key) + ": want " + want + ", got " + typeName(got));
}

// Field readers: a missing key or null leaves the field as it is.
util::Error readInt(const json& obj, std::string_view key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for them
  // too. Testing for unsigned first is what lets 18446744073709551615 be refused instead of
  // turning into -1.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return util::Error("cannot decode " + util::Quote(key) + ": " + std::to_string(v) +
                         " overflows a 64-bit integer");
    }
    out = static_cast<std::int64_t>(v);
    return {};
  }
  // This takes the negative integers of a parsed reply. 1.5 and 1e3 are stored as floating point,
  // so both end in the type error below.
  if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
    return {};
  }
  return wrongType(key, "an integer", *it);
}

util::Error readBool(const json& obj, std::string_view key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return wrongType(key, "a boolean", *it);
  out = it->get<bool>();
  return {};
}

util::Error readString(const json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return wrongType(key, "a string", *it);
  out = it->get<std::string>();
  return {};
}

// Parses the first JSON value of the body (what follows it is not read).
// null gives std::nullopt-like "nothing to fill": the record stays zero.
util::Expected<json> parseObject(std::string_view body) {
  json value;
  // Malformed text, an empty body included, makes the parser throw; the exception is turned into
  // an error value here.
  try {
    std::istringstream in{std::string(body)};
    in >> value;
  } catch (const json::exception& e) {
    return util::Fail(std::string(e.what()));
  }
  if (!value.is_null() && !value.is_object()) {
    return util::Fail(std::string("cannot decode reply: want an object, got ") + typeName(value));
  }
  return value;
}

// Fill gets the parsed object and a default record and returns an error or nothing. If it fails,
// the partly filled record is dropped, so a caller gets either a whole record or an error.
template <class Record, class Fill>
util::Expected<Record> decode(std::string_view body, Fill fill) {
  auto value = parseObject(body);
  if (!value) return util::Fail(value.error());
  Record r;
  if (value->is_object()) {
    if (util::Error err = fill(*value, r)) return util::Fail(err);
  }
  return r;
}

// ---- HTTP ------------------------------------------------------------------

struct httpReply {
  std::int64_t status = 0;
  std::string body;
};

// One request; an error means no (complete) reply arrived. Errors read
// `Post "http://host/scan": reason`.
util::Expected<httpReply> send(const httpClient& client, const char* method, const std::string& url,
                               bool jsonBody) {
  auto request = httpx::NewRequest(method, url, std::nullopt);
  if (!request) return util::Fail(request.error());
  if (jsonBody) request->Headers.emplace_back("Content-Type", "application/json");
  httpx::Client http;
  // The exporter is a local service: never send its traffic to a proxy.
  http.Transport.UseEnvironmentProxy = false;
  http.Timeout = client.timeout;
  http.MaxRedirects = 10;
  http.MaxBodyBytes = kMaxReplyBytes;
  // Both steps can fail: Do may give no response at all, and ParseResponse may set Err, which gets
  // the method and URL put in front here.
  auto resp = http.Do(*request);
  if (!resp) return util::Fail(resp.error());
  httpx::ParsedResponse parsed = httpx::ParseResponse(*resp);
  if (parsed.Err) {
    // Looking at the first letter is enough to tell "POST" from "GET", the two methods used here;
    // a "PUT" would be printed as Post.
    return util::Fail(std::string(method[0] == 'P' ? "Post " : "Get ") + util::Quote(url) + ": " +
                      parsed.Err.Text());
  }
  // A 404 or 500 still counts as success at this point; the callers decide what the status means.
  return httpReply{parsed.StatusCode, std::move(parsed.Body)};
}

}  // namespace

// ---- records ---------------------------------------------------------------

void to_json(json& j, const ScanResponse& r) {
  j = json{{"success", r.Success},
           {"total_cves", r.TotalCVEs},
           {"critical_cves", r.CriticalCVEs},
           {"high_cves", r.HighCVEs},
           {"medium_cves", r.MediumCVEs},
           {"low_cves", r.LowCVEs},
           {"packages_with_updates", r.PackagesWithUpdates},
           {"kernel_update_available", r.KernelUpdateAvailable},
           {"previous_total_cves", r.PreviousTotalCVEs},
           {"cves_fixed", r.CVEsFixed},
           {"critical_cves_fixed", r.CriticalCVEsFixed},
           {"high_cves_fixed", r.HighCVEsFixed},
           {"medium_cves_fixed", r.MediumCVEsFixed},
           {"low_cves_fixed", r.LowCVEsFixed}};
  // The decoder treats a missing key as empty, so dropping it loses nothing in a round trip.
  if (!r.Error.empty()) j["error"] = r.Error;
}

void to_json(json& j, const TotalNumberOfPackagesWithUpdateResponse& r) {
  j = json{{"total_number_of_packages_with_update", r.TotalNumberOfPackagesWithUpdate},
           {"has_kernel_update", r.HasKernelUpdate}};
}

void to_json(json& j, const CommandErrResponse& r) { j = json{{"output", r.CmdOutput}, {"error", r.Error}}; }

util::Expected<ScanResponse> DecodeScanResponse(std::string_view body) {
  return decode<ScanResponse>(body, [](const json& o, ScanResponse& r) -> util::Error {
    util::Error err;
    // Keeps the first error while the later readers still run, so with several bad fields the one
    // read earliest is reported: if both "success" and "low_cves" are wrong, the message is about
    // "success".
    auto check = [&err](util::Error e) {
      if (!err) err = std::move(e);
    };
    check(readBool(o, "success", r.Success));
    check(readInt(o, "total_cves", r.TotalCVEs));
    check(readInt(o, "critical_cves", r.CriticalCVEs));
    check(readInt(o, "high_cves", r.HighCVEs));
    check(readInt(o, "medium_cves", r.MediumCVEs));
    check(readInt(o, "low_cves", r.LowCVEs));
    check(readInt(o, "packages_with_updates", r.PackagesWithUpdates));
    check(readBool(o, "kernel_update_available", r.KernelUpdateAvailable));
    check(readInt(o, "previous_total_cves", r.PreviousTotalCVEs));
    check(readInt(o, "cves_fixed", r.CVEsFixed));
    check(readInt(o, "critical_cves_fixed", r.CriticalCVEsFixed));
    check(readInt(o, "high_cves_fixed", r.HighCVEsFixed));
    check(readInt(o, "medium_cves_fixed", r.MediumCVEsFixed));
    check(readInt(o, "low_cves_fixed", r.LowCVEsFixed));
    check(readString(o, "error", r.Error));
    return err;
  });
}

util::Expected<TotalNumberOfPackagesWithUpdateResponse> DecodeTotalNumberOfPackagesWithUpdateResponse(
    std::string_view body) {
  return decode<TotalNumberOfPackagesWithUpdateResponse>(
      body, [](const json& o, TotalNumberOfPackagesWithUpdateResponse& r) -> util::Error {
        if (util::Error e = readInt(o, "total_number_of_packages_with_update", r.TotalNumberOfPackagesWithUpdate))
          return e;
        return readBool(o, "has_kernel_update", r.HasKernelUpdate);
      });
}

util::Expected<CommandErrResponse> DecodeCommandErrResponse(std::string_view body) {
  return decode<CommandErrResponse>(body, [](const json& o, CommandErrResponse& r) -> util::Error {
    if (util::Error e = readString(o, "output", r.CmdOutput)) return e;
    return readString(o, "error", r.Error);
  });
}

// ---- client ----------------------------------------------------------------

std::unique_ptr<SecurityExporter> NewSecurityExporter(std::string hostURL) {
  // The default httpClient has a zero timeout, so the package-count request runs without an
  // overall limit; TriggerScan does not use this setting.
  return std::make_unique<securityExporter>(httpClient{}, std::move(hostURL));
}

util::Expected<ScanResponse> securityExporter::TriggerScan() {
  // A scan may take minutes, but not forever: this request has its own limit.
  const httpClient scanClient{kScanTimeout};
  auto reply = send(scanClient, "POST", hostURL_ + "/scan", true);
  if (!reply) {
    logger::Error("failed to trigger scan on security exporter", "error", reply.error());
    return util::Fail(reply.error());
  }
  // The exporter reports failures in the body, whatever the status.
  auto scan = DecodeScanResponse(reply->body);
  // A decoded reply is returned even when its Success is false; it takes a body that cannot be
  // decoded to get an error here.
  if (!scan) {
    logger::Error("failed to decode scan response", "error", scan.error());
    return util::Fail(scan.error());
  }
  return scan;
}

util::Expected<TotalNumberOfPackagesWithUpdateResponse> securityExporter::GetNumberOfPackageUpdates() {
  auto reply = send(httpClient_, "GET", hostURL_ + "/total_number_of_packages_with_update", false);
  if (!reply) {
    logger::Debug("failed to get response from exporter's endpoint", "error", reply.error());
    return util::Fail(reply.error());
  }
  // Every status below 400 is expected to carry the count record; from 400 on the body is read as
  // a CommandErrResponse instead.
  if (reply->status < 400) {
    auto count = DecodeTotalNumberOfPackagesWithUpdateResponse(reply->body);
    if (!count) logger::Debug("failed to unmarshall response from exporter's endpoint", "error", count.error());
    return count;
  }
  auto failure = DecodeCommandErrResponse(reply->body);
  if (!failure) {
    logger::Debug("failed to unmarshall response from exporter's endpoint", "error", failure.error());
    return util::Fail(failure.error());
  }
  logger::Debug("error occurred in security exporter", "error", failure->Error, "output", failure->CmdOutput);
  // A body such as {} or null decodes without an error text. The status then serves as the
  // message, as in "security exporter failed with HTTP status 503", so the caller does not get an
  // empty error.
  if (failure->Error.empty()) {
    return util::Fail("security exporter failed with HTTP status " + std::to_string(reply->status));
  }
  return util::Fail(failure->Error);
}

}  // namespace security

// Lenient JSON decoding of the API's replies, and error replies.

#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "api/internal.h"
#include "api/velmora.h"
#include "logger/logger.h"
#include "prettyfmt/prettyfmt.h"
#include "util/quote.h"

namespace api {

namespace {

using nlohmann::json;

// Invalid UTF-8 bytes become U+FFFD, one per byte, as lenient decoders do,
// instead of failing the whole reply.
std::string ReplaceInvalidUTF8(std::string_view s) {
  // Looks for the first byte outside ASCII. Text without one is returned as a plain copy, and
  // otherwise the part before it is copied unexamined.
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) break;
  }
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  // A mark takes three bytes where the bad byte took one, so the result can outgrow the input. The
  // 16 spare bytes are a head start, not a limit.
  out.reserve(s.size() + 16);
  while (i < s.size()) {
    std::size_t width = 1;
    char32_t r = util::DecodeRune(s.substr(i), width);
    // The width tells a bad byte from a real U+FFFD in the input, which is three bytes wide and is
    // copied as it stands.
    if (r == 0xFFFD && width == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  return out;
}

// The library's message without its "[json.exception.x.n] " prefix.
std::string ParseFailureText(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    // For example "[json.exception.parse_error.101] parse error" becomes "parse error". Without a
    // closing bracket and blank the message stays whole.
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// Turns the library's exceptions into a failed Expected, so callers have one way to check for
// errors.
util::Expected<json> ParseJSON(std::string_view bytes, bool firstValueOnly) {
  try {
    std::string text = ReplaceInvalidUTF8(bytes);
    if (firstValueOnly) {
      // Extraction from a stream stops after one complete value and ignores what follows it,
      // whereas json::parse below fails on anything but blanks after the value.
      std::istringstream in(std::move(text));
      json j;
      in >> j;
      return j;
    }
    return json::parse(text);
  } catch (const std::exception& e) {
    return util::Fail(ParseFailureText(e));
  }
}

// The path is dotted from the document's root and is empty for the root itself. For
// {"data":{"environment":5}} the message names number, data.environment and string.
std::string Mismatch(const json& j, std::string_view want, const std::string& path) {
  return "json: cannot decode " + std::string(j.type_name()) + " into " + util::Quote(path) +
         " of type " + std::string(want);
}

// Decoders: null leaves the member as it is; a value of the wrong type fails.
// All are declared first so that the templates below see every overload.
using Failure = std::optional<std::string>;
// An empty Failure means success and one with text is the message, so a test of the form if
// (Failure f = ...) enters its branch on failure.
Failure Decode(const json& j, std::string& out, const std::string& path);
Failure Decode(const json& j, bool& out, const std::string& path);
Failure Decode(const json& j, std::int64_t& out, const std::string& path);
Failure Decode(const json& j, TarnwickSettings& out, const std::string& path);
Failure Decode(const json& j, CustomerSettings& out, const std::string& path);
Failure Decode(const json& j, ServerEnvironment& out, const std::string& path);
Failure Decode(const json& j, LinuxWindowDetails& out, const std::string& path);
Failure Decode(const json& j, ServiceWindow& out, const std::string& path);
Failure Decode(const json& j, ServiceWindowResponse& out, const std::string& path);
template <class T>
Failure Decode(const json& j, std::optional<T>& out, const std::string& path);
template <class T>
Failure Decode(const json& j, VelmoraAPIResponse<T>& out, const std::string& path);

Failure Decode(const json& j, std::string& out, const std::string& path) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_string()) return Mismatch(j, "string", path);
  out = j.get<std::string>();
  return std::nullopt;
}

Failure Decode(const json& j, bool& out, const std::string& path) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_boolean()) return Mismatch(j, "bool", path);
  out = j.get<bool>();
  return std::nullopt;
}

Failure Decode(const json& j, std::int64_t& out, const std::string& path) {
  if (j.is_null()) return std::nullopt;
  // The library stores non-negative integers as unsigned, so the upper bound has to be checked
  // here: 18446744073709551615 exceeds 9223372036854775807 and fails, where a bare conversion
  // would turn it into -1.
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Mismatch(j, "int64", path);
    }
    out = static_cast<std::int64_t>(v);
    return std::nullopt;
  }
  // What remains is a negative integer or not an integer. 2.0 is refused like 2.5, since the
  // library reads both as floating point, as it does integers too large for 64 bits.
  if (!j.is_number_integer()) return Mismatch(j, "int64", path);
  out = j.get<std::int64_t>();
  return std::nullopt;
}

template <class T>
Failure Decode(const json& j, std::optional<T>& out, const std::string& path) {
  // Unlike in the other decoders, null here clears a value that was already present.
  if (j.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T value{};
  // Starts from the present value, so members the JSON does not mention survive. Working on a copy
  // leaves out untouched when decoding fails.
  if (out) value = *out;
  if (Failure f = Decode(j, value, path)) return f;
  out = std::move(value);
  return std::nullopt;
}

// Walks the members of one record; stops at the first failure.
class Fields {
 public:
  // Holds references to the value and the path, so both must outlive this object; the decoders
  // below pass their own parameters, which do.
  Fields(const json& j, const std::string& path) : j_(j), path_(path) {}

  // Whether the value is a record (null counts: it leaves the record as is).
  Failure Check(std::string_view type) const {
    if (j_.is_null() || j_.is_object()) return std::nullopt;
    return Mismatch(j_, type, path_);
  }

  // Returns itself so that calls chain. An absent key leaves out alone, and after a failure the
  // remaining calls do nothing, so the first failure in the order of the chain is reported.
  // Members decoded before it stay written.
  template <class T>
  Fields& Field(const char* key, T& out) {
    if (failure_ || !j_.is_object()) return *this;
    auto it = j_.find(key);
    if (it == j_.end()) return *this;
    // The joined path is a temporary that lives until Decode returns, long enough for a nested
    // Fields to refer to it.
    failure_ = Decode(*it, out, path_.empty() ? std::string(key) : path_ + "." + key);
    return *this;
  }

  Failure Done() const { return failure_; }

 private:
  const json& j_;
  const std::string& path_;
  Failure failure_;
};

Failure Decode(const json& j, TarnwickSettings& out, const std::string& path) {
  Fields f(j, path);
  // Needed before the chain: Field skips a value that is not an object, so without this check an
  // array such as "tarnwick":[] would pass as an empty record.
  if (Failure c = f.Check("TarnwickSettings")) return c;
  return f.Field("prometheus_url", out.PrometheusURL)
      .Field("puppetserver_url", out.PuppetserverURL)
      .Done();
}

Failure Decode(const json& j, CustomerSettings& out, const std::string& path) {
  Fields f(j, path);
  if (Failure c = f.Check("CustomerSettings")) return c;
  // Tarnwick is optional and goes through the template above, which then calls the decoder for the
  // settings themselves.
  return f.Field("customer_id", out.CustomerID).Field("tarnwick", out.Tarnwick).Done();
}

Failure Decode(const json& j, ServerEnvironment& out, const std::string& path) {
  Fields f(j, path);
  if (Failure c = f.Check("ServerEnvironment")) return c;
  return f.Field("certname", out.Certname).Field("environment", out.Environment).Done();
}

Failure Decode(const json& j, LinuxWindowDetails& out, const std::string& path) {
  Fields f(j, path);
  if (Failure c = f.Check("LinuxWindowDetails")) return c;
  return f.Field("tarnwick_tag", out.TarnwickTag).Field("needs_reboot", out.NeedsReboot).Done();
}

Failure Decode(const json& j, ServiceWindow& out, const std::string& path) {
  Fields f(j, path);
  if (Failure c = f.Check("ServiceWindow")) return c;
  return f.Field("is_window_open", out.IsWindowOpen)
      .Field("does_window_exist", out.DoesWindowExist)
      .Field("window_type", out.WindowType)
      .Field("timezone", out.Timezone)
      .Field("next_window_local_start_time", out.NextWindowLocalStartTime)
      .Field("linux", out.Linux)
      .Done();
}

Failure Decode(const json& j, ServiceWindowResponse& out, const std::string& path) {
  Fields f(j, path);
  if (Failure c = f.Check("ServiceWindowResponse")) return c;
  // Other keys of the reply, such as status, are not looked at, so their types cannot make it
  // fail.
  return f.Field("data", out.Data).Done();
}

template <class T>
Failure Decode(const json& j, VelmoraAPIResponse<T>& out, const std::string& path) {
  Fields f(j, path);
  if (Failure c = f.Check("VelmoraAPIResponse")) return c;
  // T fixes what "data" must hold. A mismatch there fails the whole envelope, and a usable
  // error_text beside it is lost with it.
  return f.Field("status", out.Status)
      .Field("success", out.Success)
      .Field("data", out.Data)
      .Field("message", out.Message)
      .Field("resolution", out.Resolution)
      .Field("error_text", out.ErrorText)
      .Done();
}

template <class T>
util::Expected<T> DecodeBytes(std::string_view bytes, bool firstValueOnly) {
  auto j = ParseJSON(bytes, firstValueOnly);
  if (!j) return util::Fail(j.error());
  // Value initialisation gives absent members a defined start, so a document that is just null
  // succeeds and yields this default record.
  T out{};
  if (Failure f = Decode(*j, out, "")) return util::Fail(*f);
  return out;
}

}  // namespace

template <class T>
util::Expected<VelmoraAPIResponse<T>> decodeEnvelope(std::string_view bytes, bool firstValueOnly) {
  return DecodeBytes<VelmoraAPIResponse<T>>(bytes, firstValueOnly);
}

// The template's body is visible only in this source file, so a record type used elsewhere needs
// its instantiation here; otherwise the program fails to link.
template util::Expected<VelmoraAPIResponse<std::string>> decodeEnvelope(std::string_view, bool);
template util::Expected<VelmoraAPIResponse<CustomerSettings>> decodeEnvelope(std::string_view,
                                                                             bool);
template util::Expected<VelmoraAPIResponse<ServerEnvironment>> decodeEnvelope(std::string_view,
                                                                              bool);

// Takes the whole body as one JSON value. A failure is both logged and returned.
util::Expected<ServiceWindowResponse> GetServiceWindowDetails(std::string_view body) {
  auto resp = DecodeBytes<ServiceWindowResponse>(body, false);
  if (!resp) {
    logger::Error("failed to parse service window JSON", "error", resp.error());
    return util::Fail(resp.error());
  }
  return resp;
}

// Each path returns an Error, made from the reply's error_text or else from fallback. The status
// appears in log records only.
util::Error decodeAPIError(httpx::ResponseBody& body, std::int64_t status,
                           const std::string& fallback) {
  auto bytes = body.ReadAll();
  if (!bytes) {
    logger::Error(fallback, "http_status", status, "error", bytes.error());
    return util::Error(fallback);
  }
  // Decoded with string data, so an error reply whose data is an object ends in the fallback even
  // if it has an error_text.
  auto envelope = decodeEnvelope<std::string>(*bytes, false);
  if (!envelope || envelope->ErrorText.empty()) {
    // Logs the body as received, before any replacement of invalid bytes, so that a proxy's HTML
    // page, say, can be recognised.
    logger::Error(fallback, "http_status", status, "response", *bytes);
    return util::Error(fallback);
  }
  // The resolution is printed but not returned; the caller gets the error text alone.
  prettyfmt::PrettyPrintln(prettyfmt::Color::Red,
                           "error: " + envelope->ErrorText + ", resolution: " + envelope->Resolution);
  return util::Error(envelope->ErrorText);
}

}  // namespace api

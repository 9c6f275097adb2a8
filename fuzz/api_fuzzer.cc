// Replies of the management API: decoding never crashes; a body that decodes
// as one JSON value decodes the same when only its first value is read; what
// the program derives from a reply for a URL or an environment name stays
// within its alphabet. Records are formatted (to nowhere) as the program
// would write them.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>

#include "api/internal.h"
#include "api/velmora.h"
#include "logger/logger.h"
#include "util/url.h"

namespace {

bool Same(const api::ServerEnvironment& a, const api::ServerEnvironment& b) {
  return a.Certname == b.Certname && a.Environment == b.Environment;
}
bool Same(const api::CustomerSettings& a, const api::CustomerSettings& b) {
  if (a.CustomerID != b.CustomerID || a.Tarnwick.has_value() != b.Tarnwick.has_value())
    return false;
  return !a.Tarnwick || (a.Tarnwick->PrometheusURL == b.Tarnwick->PrometheusURL &&
                         a.Tarnwick->PuppetserverURL == b.Tarnwick->PuppetserverURL);
}
bool Same(const std::string& a, const std::string& b) { return a == b; }

template <class T>
bool Same(const api::VelmoraAPIResponse<T>& a, const api::VelmoraAPIResponse<T>& b) {
  return a.Status == b.Status && a.Success == b.Success && Same(a.Data, b.Data) &&
         a.Message == b.Message && a.Resolution == b.Resolution && a.ErrorText == b.ErrorText;
}

// Only unreserved characters and %XX, and never a bare "." or "..".
void CheckPathSegment(std::string_view value) {
  const std::string s = util::PercentEncode(value, util::Escape::PathSegment);
  if (s == "." || s == "..") std::abort();
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) continue;
    if (c != '%' || i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      std::abort();
    }
    i += 2;
  }
}

template <class T>
void CheckEnvelope(std::string_view body) {
  auto strict = api::decodeEnvelope<T>(body, false);
  auto first = api::decodeEnvelope<T>(body, true);
  if (strict && (!first || !Same(*strict, *first))) std::abort();
  if (!strict) logger::Error("failed to decode", "error", strict.error(), "response", body);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A stream without a buffer: every record is formatted, none is written.
  static std::ostream nowhere(nullptr);
  logger::InitLogger(&nowhere, true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  CheckEnvelope<std::string>(body);
  CheckEnvelope<api::CustomerSettings>(body);
  CheckEnvelope<api::ServerEnvironment>(body);
  if (auto env = api::decodeEnvelope<api::ServerEnvironment>(body, true)) {
    CheckPathSegment(env->Data.Certname);
    CheckPathSegment(env->Data.Environment);
  }

  auto window = api::GetServiceWindowDetails(body);
  if (window) {
    for (char c : window->Data.PuppetEnvironment()) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!ok) std::abort();
    }
    CheckPathSegment(window->Data.WindowType);
  }
  CheckPathSegment(body);
  return 0;
}

// Module-private helpers of the API client, declared here for its tests.
#pragma once

#include <absl/time/time.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "api/model.h"
#include "httpx/httpx.h"
#include "util/error.h"

namespace api {

// Decodes a reply envelope. With `firstValueOnly` only the first JSON value
// of the bytes counts (what follows is ignored); otherwise the bytes must be
// one JSON value. Unknown keys are ignored; absent or null keys leave their
// member empty. Instantiated for std::string, CustomerSettings and
// ServerEnvironment.
template <class T>
util::Expected<VelmoraAPIResponse<T>> decodeEnvelope(std::string_view bytes, bool firstValueOnly);

// Turns an error reply into an error: the envelope's "error_text" (after
// printing it with its resolution in red), else `fallback` (after logging the
// body). Never returns "no error". Does not close the body.
util::Error decodeAPIError(httpx::ResponseBody& body, std::int64_t status,
                           const std::string& fallback);

// One underscore for every character (or invalid byte) that is not an ASCII
// letter, digit or underscore.
std::string sanitizePuppetEnvironment(std::string_view tag);

// Reads "time", "status" and "transaction_completed" from the agent's
// last-run report (a YAML mapping, tag and other keys ignored). An empty or
// null document gives an empty record.
util::Expected<PuppetLastRunReport> parseLastRunReport(std::string_view yaml);
// The compact JSON body, keys in the record's order.
util::Expected<std::string> encodeLastRunReport(const PuppetLastRunReport& report);

// The body that closes a service window: {"comments": "<quoted comment>"}.
std::string closeWindowBody(std::string_view comment);

// An IANA zone from the system's zone database; "" and "UTC" are UTC,
// "Local" the host's own zone.
util::Expected<absl::TimeZone> loadTimeZone(const std::string& name);
// The calendar date (YYYY-MM-DD) at `now` in `zone`.
std::string windowDate(absl::Time now, const absl::TimeZone& zone);

}  // namespace api

// Replies of the security exporter: decoding never crashes, and every reply
// that decodes writes back as JSON that decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "security/security_exporter.h"

namespace {

template <class Record, class Decoder>
void RoundTrip(std::string_view body, Decoder decode) {
  auto record = decode(body);
  if (!record) {
    if (record.error().Text().empty()) std::abort();
    return;
  }
  nlohmann::json j;
  to_json(j, *record);
  auto again = decode(j.dump());
  if (!again || !(*again == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  RoundTrip<security::ScanResponse>(body, security::DecodeScanResponse);
  RoundTrip<security::TotalNumberOfPackagesWithUpdateResponse>(
      body, security::DecodeTotalNumberOfPackagesWithUpdateResponse);
  RoundTrip<security::CommandErrResponse>(body, security::DecodeCommandErrResponse);
  return 0;
}

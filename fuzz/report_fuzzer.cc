// The agent's last-run report: reading never crashes or hangs, and a report
// that reads encodes as JSON that reads back to the same summary.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/internal.h"
#include "util/quote.h"

namespace {

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t width = 1;
    if (util::DecodeRune(s.substr(i), width) == 0xFFFD && width == 1) return false;
    i += width;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view yaml(reinterpret_cast<const char*>(data), size);
  auto report = api::parseLastRunReport(yaml);
  if (!report) {
    if (report.error().Text().empty()) std::abort();
    return 0;
  }
  auto body = api::encodeLastRunReport(*report);
  if (!body) std::abort();
  const auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.size() != 4) std::abort();
  if (j["transaction_completed"] != report->TransactionCompleted) std::abort();
  if (j["is_last_run_yaml_file_not_present"] != false) std::abort();
  if (ValidUTF8(report->Time) && j["time"] != report->Time) std::abort();
  if (ValidUTF8(report->Status) && j["status"] != report->Status) std::abort();
  return 0;
}

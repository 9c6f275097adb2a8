// .env text: parsing never crashes, and what it yields, written back out
// double-quoted, parses to the same assignments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/dotenv.h"

namespace {

// A value in double quotes that expands to exactly itself.
std::string DoubleQuoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '$':
        out += "\\$";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = util::ParseDotEnv(text);
  if (!parsed) {
    if (parsed.error().Text().empty()) std::abort();
    return 0;
  }
  // Values expanded to megabytes would make the round trip the slow part.
  std::size_t total = 0;
  for (const auto& [name, value] : *parsed) total += value.size();
  if (total > (1u << 20)) return 0;
  std::string again;
  for (const auto& [name, value] : *parsed) {
    if (name.empty()) std::abort();
    again += name + "=" + DoubleQuoted(value) + "\n";
  }
  auto reparsed = util::ParseDotEnv(again);
  if (!reparsed || *reparsed != *parsed) std::abort();
  return 0;
}

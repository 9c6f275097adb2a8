/*
 * Derives the Puppet environment name that a service window pins, or an empty string when it pins
 * none.
 */
#include "api/model.h"

#include "api/internal.h"
#include "util/quote.h"

namespace api {

std::string sanitizePuppetEnvironment(std::string_view tag) {
  std::string out;
  out.reserve(tag.size());
  for (std::size_t i = 0; i < tag.size();) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the ASCII test below.
    unsigned char c = static_cast<unsigned char>(tag[i]);
    if (c < 0x80) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_';
      out.push_back(keep ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // A multi-byte character, or one invalid byte (width 1): one underscore.
    std::size_t width = 1;
    // DecodeRune reports the length through width, so the two bytes of "\xc3\xa9" are skipped
    // together and give one underscore.
    util::DecodeRune(tag.substr(i), width);
    out.push_back('_');
    i += width;
  }
  return out;
}

std::string ServiceWindow::PuppetEnvironment() const {
  // The comparison is exact: "Automatic" pins nothing.
  if (WindowType != "automatic" || !Linux) return "";
  return sanitizePuppetEnvironment(Linux->TarnwickTag);
}

std::string PuppetEnvironment(const std::optional<ServiceWindow>& window) {
  return window ? window->PuppetEnvironment() : "";
}

}  // namespace api

// Blank-separated words of a command line or a status field, as views into
// the text.
#pragma once

#include <string_view>
#include <vector>

namespace sys {

inline std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    i = text.find_first_not_of(" \t\n", i);
    if (i == std::string_view::npos) break;
    std::size_t j = text.find_first_of(" \t\n", i);
    if (j == std::string_view::npos) j = text.size();
    out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace sys

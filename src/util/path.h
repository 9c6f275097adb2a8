// Paths as strings, without asking the file system.
#pragma once

#include <string>
#include <string_view>

namespace util {

// Lexical path cleaning: repeated "/" collapsed, "." dropped, ".." resolved
// ("/.." is "/", a relative path keeps its leading ".."); "." for nothing.
std::string CleanPath(std::string_view path);

}  // namespace util

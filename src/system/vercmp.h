// Version ordering of kernel image names, segment by segment in the manner
// of RPM: runs of digits compare as numbers of any length, runs of letters
// byte-wise, a numeric run beats an alphabetic one, and "~" sorts before
// everything, even the end of the string. Every other byte separates.
#pragma once

#include <string_view>

namespace sys {

// 1 when a is newer, -1 when b is newer, 0 when they count as equal.
int compareKernelVersions(std::string_view a, std::string_view b);

// Compares one segment of each version; `numeric` when both are digit runs.
int compareSegments(std::string_view x, std::string_view y, bool numeric);

// ASCII only, whatever the locale.
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace sys

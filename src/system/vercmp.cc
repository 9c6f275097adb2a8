#include "system/vercmp.h"

#include <algorithm>
#include <cstddef>

namespace sys {

namespace {

constexpr bool isSeparator(char c) { return !isDigit(c) && !isAlpha(c) && c != '~'; }

int sign(int n) { return (n > 0) - (n < 0); }

}  // namespace

int compareSegments(std::string_view x, std::string_view y, bool numeric) {
  if (numeric) {
    // Leading zeros carry no value; the longer number is then the larger.
    x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
    y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
    if (x.size() != y.size()) return x.size() > y.size() ? 1 : -1;
  }
  // char_traits<char> compares as unsigned bytes.
  return sign(x.compare(y));
}

int compareKernelVersions(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  const std::size_t na = a.size(), nb = b.size();
  std::size_t i = 0, j = 0;
  while (i < na || j < nb) {
    while (i < na && isSeparator(a[i])) ++i;
    while (j < nb && isSeparator(b[j])) ++j;

    // "~" sorts before anything, the end of the string included.
    const bool tildeA = i < na && a[i] == '~';
    const bool tildeB = j < nb && b[j] == '~';
    if (tildeA || tildeB) {
      if (!tildeA) return 1;
      if (!tildeB) return -1;
      ++i;
      ++j;
      // Separators after a pair of tildes are skipped like any others, so
      // that swapping the arguments always swaps the result.
      continue;
    }

    if (i >= na || j >= nb) break;

    const bool numeric = isDigit(a[i]);
    const std::size_t si = i, sj = j;
    if (numeric) {
      while (i < na && isDigit(a[i])) ++i;
      while (j < nb && isDigit(b[j])) ++j;
    } else {
      while (i < na && isAlpha(a[i])) ++i;
      while (j < nb && isAlpha(b[j])) ++j;
    }
    const std::string_view x = a.substr(si, i - si);
    const std::string_view y = b.substr(sj, j - sj);
    // b has a segment of the other kind here: numbers count as newer.
    if (y.empty()) return numeric ? 1 : -1;
    if (const int r = compareSegments(x, y, numeric); r != 0) return r;
  }
  if (i < na) return 1;
  if (j < nb) return -1;
  return 0;
}

}  // namespace sys

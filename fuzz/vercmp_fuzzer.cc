// Kernel version ordering: on every set of up to eight versions (the input's
// lines) the comparison is reflexive, antisymmetric and transitive, for
// "newer" and for "equal" alike, so that picking the newest image never
// depends on the order of the directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "system/vercmp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> v;
  while (v.size() < 8) {
    const auto end = input.find('\n');
    v.push_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  const std::size_t n = v.size();
  std::vector<int> cmp(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const int c = sys::compareKernelVersions(v[i], v[j]);
      if (c < -1 || c > 1) std::abort();
      cmp[i * n + j] = c;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (cmp[i * n + i] != 0) std::abort();
    for (std::size_t j = 0; j < n; ++j) {
      if (cmp[i * n + j] != -cmp[j * n + i]) std::abort();
      for (std::size_t k = 0; k < n; ++k) {
        const int ij = cmp[i * n + j], jk = cmp[j * n + k], ik = cmp[i * n + k];
        // a >= b >= c gives a >= c, and strictly when either step is strict.
        if (ij >= 0 && jk >= 0 && ik < (ij > 0 || jk > 0 ? 1 : 0)) std::abort();
      }
    }
  }
  return 0;
}

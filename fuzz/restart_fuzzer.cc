// The per-process files the restart check reads from /proc: parsing never
// crashes; every replaced file it reports is a system code path that the
// maps text names with the " (deleted)" mark; a unit is one path component
// ending in ".service"; a parent pid is never below -1.
//
// Input: the maps text, a NUL byte, the cgroup text, a NUL byte, the stat
// text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "system/restart.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto next = [&input] {
    const auto nul = input.find('\0');
    std::string_view part = input.substr(0, nul);
    input.remove_prefix(nul == std::string_view::npos ? input.size() : nul + 1);
    return part;
  };
  const std::string_view maps = next();
  const std::string_view cgroup = next();
  const std::string_view stat = next();

  std::vector<std::string> files;
  sys::replacedMappings(maps, files);
  for (const std::string& f : files) {
    if (!sys::isSystemCodePath(f)) std::abort();
    if (f.find('\n') != std::string::npos) std::abort();
    const std::string marked = f + " (deleted)";
    const auto at = maps.find(marked);
    if (at == std::string_view::npos) std::abort();
  }

  const std::string unit = sys::serviceFromCgroup(cgroup);
  if (!unit.empty()) {
    if (unit.size() <= 8 || !unit.ends_with(".service")) std::abort();
    if (unit.find_first_of("/\n") != std::string::npos) std::abort();
    if (cgroup.find(unit) == std::string_view::npos) std::abort();
  }

  if (sys::parentFromStat(stat) < -1) std::abort();
  return 0;
}

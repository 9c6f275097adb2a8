// The mount table and the list of file system types, as read from /proc:
// parsing never crashes; only types the list marks as device-backed are
// returned; whether the mount table is malformed does not depend on the list.
//
// Input: the /proc/filesystems text, a NUL byte, the mountinfo text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "disk/disk.h"

namespace {

// A line of the list that names `type` without the "nodev" mark.
bool DeviceBacked(std::string_view filesystems, std::string_view type) {
  while (!filesystems.empty()) {
    const auto end = filesystems.find('\n');
    std::string_view line = filesystems.substr(0, end);
    filesystems.remove_prefix(end == std::string_view::npos ? filesystems.size() : end + 1);
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    line.remove_prefix(first);
    const auto last = line.find_last_not_of(" \t");
    line = line.substr(0, last + 1);
    if (line == type) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string_view filesystems = input.substr(0, nul);
  const std::string_view mountinfo =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  auto partitions = disk::parsePartitions(mountinfo, filesystems);
  auto withoutTypes = disk::parsePartitions(mountinfo, "");
  if (partitions.has_value() != withoutTypes.has_value()) std::abort();
  if (!partitions) return 0;
  if (!withoutTypes->empty()) std::abort();
  for (const disk::Partition& p : *partitions) {
    if (p.Fstype.empty() || !DeviceBacked(filesystems, p.Fstype)) std::abort();
  }
  return 0;
}

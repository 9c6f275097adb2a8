// Free-space guard before a reboot: "/" and "/boot" must keep enough room
// for the new kernel's boot files and whatever the boot writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace disk {

// A mounted file system.
struct Partition {
  std::string Device;
  std::string Mountpoint;
  std::string Fstype;
};

// Fails when a partition's usage cannot be read, or "/boot" or "/" has no
// more free bytes than its threshold.
util::Error CheckDiskSize();

// Mounted file systems on physical devices, in mount-table order: pseudo
// file systems (types marked "nodev" in /proc/filesystems) are left out.
util::Expected<std::vector<Partition>> listPartitions();

// The same from the given texts of a mountinfo file and /proc/filesystems.
util::Expected<std::vector<Partition>> parsePartitions(std::string_view mountinfo,
                                                        std::string_view filesystems);

// The minimum free bytes of a mount point; 0 when it is not tested.
std::uint64_t diskSpaceThreshold(std::string_view mountpoint);

// The low-space error for a mount point with `free` bytes available, or no
// error when there is enough (strictly more than the threshold).
util::Error checkFreeSpace(std::string_view mountpoint, std::uint64_t free);

// Bytes available to unprivileged users on the file system at `path`.
util::Expected<std::uint64_t> freeBytes(const std::string& path);

}  // namespace disk

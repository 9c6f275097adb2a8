#include "disk/disk.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <set>

#include "logger/logger.h"
#include "util/file.h"
#include "util/lines.h"
#include "util/syserr.h"

namespace disk {

namespace {

constexpr const char* kMountInfo = "/proc/self/mountinfo";
constexpr const char* kFilesystems = "/proc/filesystems";

struct Threshold {
  std::string_view mountpoint;
  std::uint64_t minFree;
};
// Decimal units on purpose: ten and one hundred million bytes.
constexpr Threshold diskSpaceThresholds[] = {
    {"/boot", 10000000},
    {"/", 100000000},
};

// The fields are views into the given line, so its text must outlive them. Runs of blanks count as
// one separator and never yield an empty field: "\tvfat" gives one field, "nodev\tproc" gives two.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const auto start = line.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    auto end = line.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(start, end - start));
    pos = end;
  }
  return fields;
}

// The kernel writes blanks, tabs, newlines and backslashes in paths as
// three-digit octal escapes ("\040").
std::string unescapeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto octal = [](char c, char max) { return c >= '0' && c <= max; };
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The first digit stops at 3 so that the value fits a byte: \377 is 3*64 + 7*8 + 7 = 255. An
    // escape cut short by the end of the text, or with other digits, is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1], '3') && octal(s[i + 2], '7') &&
        octal(s[i + 3], '7')) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      // Moves to the last digit, and the loop's own step goes past it. A decoded backslash is
      // therefore never read again as the start of another escape.
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// File system types backed by a device: lines of /proc/filesystems without
// the "nodev" mark.
std::set<std::string, std::less<>> deviceFilesystems(std::string_view filesystems) {
  std::set<std::string, std::less<>> types;
  for (std::string_view line : util::Lines(filesystems)) {
    const auto fields = splitFields(line);
    if (fields.size() == 1) types.emplace(fields[0]);
  }
  return types;
}

}  // namespace

util::Expected<std::vector<Partition>> parsePartitions(std::string_view mountinfo,
                                                        std::string_view filesystems) {
  const auto physical = deviceFilesystems(filesystems);
  std::vector<Partition> partitions;
  int lineNo = 0;
  for (std::string_view line : util::Lines(mountinfo)) {
    ++lineNo;
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTIONS
    const auto fields = splitFields(line);
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (fields.size() < 7 || dash + 2 >= fields.size()) {
      return util::Fail("malformed mount table line " + std::to_string(lineNo));
    }
    const std::string_view fstype = fields[dash + 1];
    if (!physical.contains(fstype)) continue;
    partitions.push_back(Partition{unescapeOctal(fields[dash + 2]), unescapeOctal(fields[4]),
                                   std::string(fstype)});
  }
  return partitions;
}

util::Expected<std::vector<Partition>> listPartitions() {
  auto filesystems = util::ReadFile(kFilesystems, util::kLargeFileMax);
  if (!filesystems) return util::Fail(filesystems.error());
  auto mountinfo = util::ReadFile(kMountInfo, util::kLargeFileMax);
  if (!mountinfo) return util::Fail(mountinfo.error());
  return parsePartitions(*mountinfo, *filesystems);
}

// The match is exact, so "/boot/" and "/boot/efi" get 0.
std::uint64_t diskSpaceThreshold(std::string_view mountpoint) {
  for (const auto& t : diskSpaceThresholds) {
    if (t.mountpoint == mountpoint) return t.minFree;
  }
  return 0;
}

util::Error checkFreeSpace(std::string_view mountpoint, std::uint64_t free) {
  const std::uint64_t threshold = diskSpaceThreshold(mountpoint);
  // Zero needs its own test: an untested mount point with 0 bytes free would otherwise fail, as 0
  // > 0 is false. For "/boot", 10000000 free bytes fail and 10000001 pass.
  if (threshold == 0 || free > threshold) return {};
  return util::Error(std::string(mountpoint) + " has " + std::to_string(free) +
                     " bytes of space left, exiting");
}

util::Expected<std::uint64_t> freeBytes(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) {
    return util::Fail(util::SysError("statvfs", path, errno));
  }
  // f_bavail is counted in units of f_frsize, so these two belong together.
  const std::uint64_t blocks = st.f_bavail;
  const std::uint64_t size = st.f_frsize;
  // Dividing first finds an overflow before it happens; a wrapped product could make a huge file
  // system look full. The size test also keeps the division from dividing by zero.
  if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * size;
}

util::Error CheckDiskSize() {
  auto partitions = listPartitions();
  if (!partitions) {
    logger::Error("error while getting partitions", "error", partitions.error());
    logger::Error("failed to fetch disk partitions", "error", partitions.error());
    return util::Error::Wrap("failed to fetch disk partitions: %w", partitions.error());
  }
  for (const Partition& p : *partitions) {
    // Usage is read for every listed partition, even one without a threshold, so a failing statvfs
    // on any of them fails the whole check.
    auto free = freeBytes(p.Mountpoint);
    if (!free) {
      logger::Error("failed to fetch file system usage", "error", free.error());
      return util::Error::Wrap("failed to fetch file system usage: %w", free.error());
    }
    if (util::Error low = checkFreeSpace(p.Mountpoint, *free)) {
      logger::Error("disk space is low", "error", low);
      return util::Error::Wrap("disk space is low: %w", low);
    }
  }
  return {};
}

}  // namespace disk

/*
 * Tests the parser and the threshold rule on fixed text and numbers, then freeBytes and
 * listPartitions against the running system. The fixed tests pin exact results and error texts.
 * Those on the live system check only what holds on any machine, such as a failing statvfs on a
 * missing path or the absence of pseudo file systems.
 */
#include "disk/disk.h"

#include <gtest/gtest.h>

#include <string>

namespace disk {
namespace {

// In "\text4" the escape is the tab alone, followed by "ext4"; such lines have a single field and
// so count as device-backed.
constexpr std::string_view kFilesystems =
    "nodev\tsysfs\n"
    "nodev\ttmpfs\n"
    "nodev\tproc\n"
    "nodev\toverlay\n"
    "\text3\n"
    "\text4\n"
    "\tvfat\n"
    "\txfs\n"
    "nodev\tnfs4\n";

TEST(ParsePartitions, KeepsDeviceFileSystemsInOrder) {
  // The entries carry none, one or two optional fields, which moves the "-" separator. The doubled
  // backslashes put a literal \040 into the text for the parser to decode, and the closing blank
  // line must be skipped without an error.
  const std::string mountinfo =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "23 1 0:22 / /sys rw shared:7 - sysfs sysfs rw\n"
      "25 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro\n"
      "26 25 8:1 / /boot rw,relatime shared:29 master:3 - ext4 /dev/sda1 rw\n"
      "27 26 8:3 / /boot/efi rw - vfat /dev/sda3 rw,fmask=0077\n"
      "28 25 0:30 / /tmp rw - tmpfs tmpfs rw\n"
      "29 25 8:4 / /srv/with\\040blank\\011tab\\134slash rw - xfs /dev/mapper/vg-data\\040x rw\n"
      "30 25 0:40 / /mnt/nfs rw - nfs4 server:/export rw\n"
      "31 25 0:41 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw\n"
      "\n";
  auto got = parsePartitions(mountinfo, kFilesystems);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].Mountpoint, "/");
  EXPECT_EQ((*got)[0].Device, "/dev/sda2");
  EXPECT_EQ((*got)[0].Fstype, "ext4");
  EXPECT_EQ((*got)[1].Mountpoint, "/boot");
  EXPECT_EQ((*got)[2].Mountpoint, "/boot/efi");
  EXPECT_EQ((*got)[2].Fstype, "vfat");
  EXPECT_EQ((*got)[3].Mountpoint, "/srv/with blank\ttab\\slash");
  EXPECT_EQ((*got)[3].Device, "/dev/mapper/vg-data x");
}

TEST(ParsePartitions, MalformedLinesAreErrors) {
  // The first line has its separator at index 6 but nothing after the type. The last has no
  // separator at all, so the search runs off the end of its fields.
  for (const std::string bad : {"25 1 8:2 / / rw - ext4\n", "25 1 8:2 /\n", "garbage\n",
                                "25 1 8:2 / / rw shared:1 ext4 /dev/sda2 rw\n"}) {
    auto got = parsePartitions(bad, kFilesystems);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Text(), "malformed mount table line 1");
  }
}

TEST(ParsePartitions, BadEscapesStayAsWritten) {
  // 9 is no octal digit and \x has none, so both stay. \0401 decodes its first three digits to a
  // blank and keeps the 1, while the final \04 is one digit short.
  auto got = parsePartitions("1 0 8:1 / /a\\09\\x\\0401\\04 rw - ext4 /dev/x rw\n", kFilesystems);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Mountpoint, "/a\\09\\x 1\\04");
}

// An empty want stands for no error.
struct SpaceCase {
  std::string mountpoint;
  std::uint64_t free;
  std::string want;
};

class FreeSpace : public ::testing::TestWithParam<SpaceCase> {};

// The UINT64_MAX row covers the value freeBytes returns when its product would overflow.
TEST_P(FreeSpace, ThresholdItselfIsTooLittle) {
  EXPECT_EQ(checkFreeSpace(GetParam().mountpoint, GetParam().free).Text(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, FreeSpace,
    ::testing::Values(SpaceCase{"/boot", 10000000, "/boot has 10000000 bytes of space left, exiting"},
                      SpaceCase{"/boot", 10000001, ""}, SpaceCase{"/boot", 0, "/boot has 0 bytes of space left, exiting"},
                      SpaceCase{"/", 100000000, "/ has 100000000 bytes of space left, exiting"},
                      SpaceCase{"/", 100000001, ""}, SpaceCase{"/", 99999999, "/ has 99999999 bytes of space left, exiting"},
                      SpaceCase{"/", UINT64_MAX, ""},
                      // Other mount points are never tested.
                      SpaceCase{"/var", 0, ""}, SpaceCase{"/boot/", 0, ""}, SpaceCase{"/boot/efi", 0, ""}));

TEST(FreeBytes, ReadsAndFails) {
  auto root = freeBytes("/");
  ASSERT_TRUE(root.has_value()) << root.error().Text();
  auto missing = freeBytes("/nonexistent/mount/point");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "statvfs /nonexistent/mount/point: no such file or directory");
}

// Reads this machine's own mount table: it must parse, and pseudo file
// systems must not be listed.
TEST(ListPartitions, ReadsTheRealMountTable) {
  auto got = listPartitions();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  for (const Partition& p : *got) {
    EXPECT_NE(p.Fstype, "proc");
    EXPECT_NE(p.Fstype, "tmpfs");
    EXPECT_NE(p.Fstype, "sysfs");
    EXPECT_FALSE(p.Mountpoint.empty());
  }
}

}  // namespace
}  // namespace disk

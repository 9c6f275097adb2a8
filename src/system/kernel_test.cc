/*
 * Exercises the kernel choice and the reboot request without restarting the machine. The choice
 * runs on real files in temporary directories, while commands go to a mock runner, strict in most
 * tests so that an unplanned command fails the test. A failing directory read is produced by
 * making the getdents64 system call fail, and the endless-looking wait after a reboot request is
 * observed in a child process that a signal ends.
 */
#include "system/kernel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "system/mock_runner.h"
#include "util/syscall_fault.h"
#include "util/syserr.h"

namespace sys {
namespace {

namespace fs = std::filesystem;
using ::testing::Return;
using ::testing::StrictMock;
using testing::BareExit;
using testing::LogCapture;
using testing::Exited;
using testing::MockRunner;
using testing::Ok;
using testing::NotStarted;

// Owns a fresh directory and deletes it with its contents when the test ends, also after a failed
// ASSERT.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kernel_test.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why the template has to be a writable string.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void Touch(const std::string& name) const { std::ofstream(path_ / name) << "x"; }

 private:
  fs::path path_;
};

// One directory listing and the version expected from it. `name` becomes part of the test's name,
// so it must be unique and made of letters and digits.
struct PickCase {
  std::string name;
  std::vector<std::string> files;
  std::string want;
};

class InstalledKernel : public ::testing::TestWithParam<PickCase> {};

TEST_P(InstalledKernel, PicksNewestImage) {
  TempDir dir;
  for (const auto& f : GetParam().files) dir.Touch(f);
  auto got = getInstalledKernel(dir.path().string());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, GetParam().want);
}

// In the Debian case byte order puts "6.1.0-13-amd64" before "6.1.0-9-amd64", so taking the last
// sorted name would give 9; the expected 13 needs the numeric comparison. In the rescue cases the
// lower-case word excludes a name wherever it stands, while "Rescue" does not, so 0.9 wins over
// the skipped 1.0.
INSTANTIATE_TEST_SUITE_P(
    Boot, InstalledKernel,
    ::testing::Values(
        PickCase{"Debian",
                 {"vmlinuz-6.1.0-9-amd64", "vmlinuz-6.1.0-13-amd64", "initrd.img-6.1.0-13-amd64",
                  "config-6.1.0-13-amd64", "System.map-6.1.0-13-amd64"},
                 "6.1.0-13-amd64"},
        PickCase{"RedHatWithRescue",
                 {"vmlinuz-5.14.0-284.11.1.el9_2.x86_64", "vmlinuz-5.14.0-362.8.1.el9_3.x86_64",
                  "vmlinuz-0-rescue-0123456789abcdef"},
                 "5.14.0-362.8.1.el9_3.x86_64"},
        PickCase{"OnlyRescue", {"vmlinuz-0-rescue-abc"}, ""},
        PickCase{"RescueAnywhereCaseSensitive", {"vmlinuz-1.0-rescue", "vmlinuz-0.9-Rescue"}, "0.9-Rescue"},
        // Equal versions: the name that sorts first wins.
        PickCase{"TieKeepsEarlier", {"vmlinuz-5.1", "vmlinuz-5.01"}, "5.01"},
        PickCase{"NotKernels",
                 {"vmlinuz", "vmlinuz.old", "Vmlinuz-9.9", "xvmlinuz-9.9", "grub", "efi", "lost+found",
                  "vmlinux-9.9"},
                 ""},
        PickCase{"Empty", {}, ""},
        PickCase{"OddNamesDoNotCrash",
                 {"vmlinuz-", "vmlinuz-~~~", "vmlinuz-\xff\xfe", "vmlinuz- 1", "vmlinuz-6.1.0-1"},
                 "6.1.0-1"}),
    [](const auto& info) { return info.param.name; });

TEST(InstalledKernelDir, MissingDirectoryIsEmpty) {
  auto got = getInstalledKernel("/nonexistent/boot/dir");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "");
}

TEST(InstalledKernelDir, LongNamesAndDirectories) {
  TempDir dir;
  // A file name may hold up to 255 bytes.
  std::string big = "vmlinuz-";
  while (big.size() < 250) big += "9.";
  // The prefix has 8 bytes and each round adds 2, so the name ends at exactly 250 bytes, within
  // the limit.
  dir.Touch(big);
  dir.Touch("vmlinuz-1.0");
  // Entries are judged by name alone, so this directory is a candidate too; it loses on its
  // version.
  fs::create_directory(dir.path() / "vmlinuz-0.5");
  auto got = getInstalledKernel(dir.path().string());
  ASSERT_TRUE(got.has_value());
  // 8 is the length of "vmlinuz-".
  EXPECT_EQ(*got, big.substr(8));
}

// A /boot whose listing fails (EIO; EOVERFLOW on a 32-bit build without
// large-file support) is not an empty one: the check fails with its ERROR
// record and runs nothing, not even "uname -r".
TEST(InstalledKernelDir, FailedListingIsAnError) {
  TempDir dir;
  dir.Touch("vmlinuz-6.1.0-13-amd64");
  const std::string path = dir.path().string();
  for (int errnum : {EIO, EOVERFLOW}) {
    // The lambda returns a different number for each step that goes wrong and 0 when all hold, so
    // the EXPECT_EQ below shows which step failed.
    int got = util::WithFailingSyscall(SYS_getdents64, errnum, [&] {
      auto installed = getInstalledKernel(path);
      if (installed) return 1;
      if (installed.error().Text() != "readdir " + path + ": " + util::ErrnoText(errnum)) return 2;

      StrictMock<MockRunner> runner;  // any call fails the check below
      LogCapture logs;
      // This reads the real /boot, which must exist and be openable where the test runs: a
      // directory that cannot be opened counts as empty and would give 3.
      util::Error err = CheckKernelAndRebootIfNeeded(runner, false);
      if (err.Text() != "readdir /boot: " + util::ErrnoText(errnum)) return 3;
      if (logs.Text().find("level=ERROR source=src/system/kernel.cc:") == std::string::npos ||
          logs.Text().find("msg=\"error occurred while trying to find kernel\" error=\"readdir "
                           "/boot: ") == std::string::npos) {
        return 4;
      }
      if (logs.Text().find("looks like no kernel") != std::string::npos) return 5;
      return ::testing::Mock::VerifyAndClearExpectations(&runner) ? 0 : 6;
    });
    EXPECT_EQ(got, 0) << util::ErrnoText(errnum);
  }
}

// The error returns ahead of the 300-second wait, so this test and the next one finish at once.
TEST(Reboot, CommandFailsToRun) {
  StrictMock<MockRunner> runner;
  EXPECT_CALL(runner, Run("reboot --force")).WillOnce(Return(NotStarted("exec: \"reboot\": not found")));
  util::Error err = reboot(runner, "6.1.0-13-amd64", "6.1.0-9-amd64");
  EXPECT_EQ(err.Text(), "running \"reboot --force\": exec: \"reboot\": not found");
}

TEST(Reboot, CommandExitsNonZero) {
  StrictMock<MockRunner> runner;
  // The first result carries an error and takes the branch that wraps it; the second has just the
  // code 3 and reaches the exit code check, hence the two different texts.
  EXPECT_CALL(runner, Run("reboot --force")).WillOnce(Return(Exited(3))).WillOnce(Return(BareExit(3)));
  EXPECT_EQ(reboot(runner, "6.1.0-13-amd64", "6.1.0-9-amd64").Text(),
            "running \"reboot --force\": exit status 3");
  EXPECT_EQ(reboot(runner, "6.1.0-13-amd64", "6.1.0-9-amd64").Text(), "\"reboot --force\" exited with status 3");
}

// After a successful reboot request the process only waits for the shutdown
// to end it: here an alarm stands in for the shutdown.
TEST(RebootDeathTest, WaitsForTheShutdownAfterRequest) {
  // In this style the child runs the test binary anew instead of going on from a bare fork, which
  // is the sound choice when threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The alarm has to be set before reboot() blocks; after one second SIGALRM kills the child in
  // its wait. Had reboot() returned, the child would exit with 0 and the test would fail. The last
  // argument is matched against the child's stderr.
  EXPECT_EXIT(
      {
        MockRunner runner;
        EXPECT_CALL(runner, Run("reboot --force")).WillOnce(Return(Ok()));
        alarm(1);
        util::Ignore(reboot(runner, "6.1.0-13-amd64", "6.1.0-9-amd64"));  // never returns here
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGALRM), "reboot requested, waiting for the system to shut down");
}

}  // namespace
}  // namespace sys

#include "util/filelock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/file.h"

namespace util {
namespace {

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/filelock_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/run.lock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  std::string path_;
};

// Who may take the lock beside a holder: shared beside shared only.
TEST_F(FileLockTest, ConflictsFollowTheModes) {
  struct Case {
    FileLock::Mode held, tried;
    bool granted;
  };
  const Case cases[] = {
      {FileLock::Exclusive, FileLock::Exclusive, false},
      {FileLock::Exclusive, FileLock::Shared, false},
      {FileLock::Shared, FileLock::Exclusive, false},
      {FileLock::Shared, FileLock::Shared, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.held) + " then " + std::to_string(c.tried));
    auto holder = FileLock::Try(path_, c.held, true);
    ASSERT_TRUE(holder.has_value()) << holder.error().Text();
    auto other = FileLock::Try(path_, c.tried, true);
    EXPECT_EQ(other.has_value(), c.granted);
    if (!other) {
      EXPECT_TRUE(other.error().Is(ErrLocked));
      EXPECT_EQ(other.error().Text(), "lock " + path_ + ": locked by another process");
    }
    // Let go, and the other mode is free again.
    holder->Release();
    other = {};
    EXPECT_TRUE(FileLock::Try(path_, c.tried, false).has_value());
  }
}

// A holder that dies, even by SIGKILL, leaves nothing held; a child the
// holder starts does not keep the lock.
TEST_F(FileLockTest, TheKernelLetsGoOfADeadHolder) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = FileLock::Try(path_, FileLock::Exclusive, true);
    char c = lock ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(FileLock::Try(path_, FileLock::Exclusive, true).has_value());
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(FileLock::Try(path_, FileLock::Exclusive, true).has_value());
}

TEST_F(FileLockTest, TheDescriptorIsNotInherited) {
  auto lock = FileLock::Try(path_, FileLock::Exclusive, true);
  ASSERT_TRUE(lock.has_value());
  // The only descriptor open on the file is the lock's.
  bool found = false;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) != path_) continue;
    found = true;
    int fd = std::stoi(e.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_TRUE(found);
}

TEST_F(FileLockTest, OpenFailures) {
  // Missing and not to be created: nobody holds it.
  auto missing = FileLock::Try(path_, FileLock::Shared, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  EXPECT_FALSE(std::filesystem::exists(path_));
  // A link planted at the path is not followed.
  std::filesystem::create_symlink(dir_ + "/elsewhere", path_);
  auto link = FileLock::Try(path_, FileLock::Exclusive, true);
  ASSERT_FALSE(link.has_value());
  EXPECT_FALSE(link.error().Is(ErrLocked));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/elsewhere"));
}

TEST_F(FileLockTest, WriteReplacesTheContent) {
  std::ofstream(path_) << "a much longer note left by an earlier holder\n";
  auto lock = FileLock::Try(path_, FileLock::Exclusive, true);
  ASSERT_TRUE(lock.has_value());
  ASSERT_EQ(lock->Write("4242\n"), 0);
  ASSERT_EQ(lock->Write("17\n"), 0);
  auto text = ReadFile(path_, kSmallFileMax);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "17\n");
}

}  // namespace
}  // namespace util

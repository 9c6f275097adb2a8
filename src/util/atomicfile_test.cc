/*
 * Checks AtomicFile on a real directory: what a reader sees before and after a commit, and that
 * abandoned, failed or cancelled writes leave no temporary behind. Each test gets its own
 * directory, so listing it shows every leftover.
 */
#include "util/atomicfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/fd.h"

namespace util {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it cannot be a string literal pointer.
    char tmpl[] = "/tmp/atomicfile_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    target_ = dir_ + "/out.prom";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order; sorting makes lists comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_, target_;
};

TEST_F(AtomicFileTest, CommitReplacesTheTargetInOneStep) {
  std::ofstream(target_) << "old\n";
  auto tmp = AtomicFile::Create(target_);
  ASSERT_TRUE(tmp.has_value()) << tmp.error().Text();
  EXPECT_EQ(tmp->Path().rfind(target_, 0), 0u);
  EXPECT_EQ(tmp->Path().size(), target_.size() + 6);
  // The old target and the temporary exist side by side until the commit.
  EXPECT_EQ(Entries().size(), 2u);
  struct stat st {};
  ASSERT_EQ(::fstat(tmp->Fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(WriteAll(tmp->Fd(), "new\n"), 0);
  std::ifstream before(target_);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(before), {}), "old\n");
  // This umask would turn a 0644 given at creation into 0600; the mode must come out as asked all
  // the same.
  mode_t umask = ::umask(077);
  util::Error committed = tmp->Commit(0644);
  ::umask(umask);
  ASSERT_FALSE(committed) << committed.Text();
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::ifstream after(target_);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), "new\n");
  EXPECT_EQ(Entries(), std::vector<std::string>{"out.prom"});
}

TEST_F(AtomicFileTest, UncommittedOrFailedLeavesNothingBehind) {
  {
    auto tmp = AtomicFile::Create(target_);
    ASSERT_TRUE(tmp.has_value());
    // The move clears the source's path, so only `moved` removes the file when the block ends.
    auto moved = std::move(*tmp);
  }
  EXPECT_TRUE(Entries().empty());
  auto tmp = AtomicFile::Create(target_);
  ASSERT_TRUE(tmp.has_value());
  EXPECT_EQ(tmp->Fail("write", ENOSPC).Text(), "write " + target_ + ": no space left on device");
  // `tmp` is still alive here: Fail itself removed the file, not the destructor.
  EXPECT_TRUE(Entries().empty());
}

// A process ending on a signal removes what it was writing and writes
// nothing more. (In a child process: the last part is for good.)
TEST_F(AtomicFileTest, RemoveTemporaryFilesOnTheWayOut) {
  // Each exit code names the step that failed, since the parent sees nothing else of the child.
  auto scenario = [this] {
    std::ofstream(target_) << "old\n";
    auto tmp = AtomicFile::Create(target_);
    if (!tmp) _exit(1);
    RemoveTemporaryFiles();
    if (Entries() != std::vector<std::string>{"out.prom"}) _exit(2);
    // Sync and close still work on the unlinked file; the commit stops at the rename because the
    // path is no longer registered.
    if (tmp->Commit(0644).Text() != "rename " + target_ + ": operation canceled") _exit(3);
    auto later = AtomicFile::Create(target_);
    if (later || later.error().Text() != "open " + target_ + ": operation canceled") _exit(4);
    std::ifstream kept(target_);
    if (std::string(std::istreambuf_iterator<char>(kept), {}) != "old\n") _exit(5);
    _exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace util

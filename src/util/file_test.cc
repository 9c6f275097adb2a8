/*
 * Runs ReadFile against real objects in a fresh temporary directory per test: files at and over
 * the cap, a kernel table, a FIFO, a device, a directory and symbolic links. Errors are compared
 * by full text and by whether they wrap ErrNotExist.
 */
#include "util/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace util {
namespace {

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so it needs a modifiable array.
    char tmpl[] = "/tmp/file_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const char* name) { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(ReadFileTest, RegularFilesUpToTheCap) {
  // The length is given because the text holds a NUL. Four bytes under a cap of 4 shows that the
  // cap is inclusive.
  std::ofstream(Path("small"), std::ios::binary) << std::string("a\0b\n", 4);
  auto got = ReadFile(Path("small"), 4);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, std::string("a\0b\n", 4));

  std::ofstream(Path("big"), std::ios::binary) << std::string(100000, 'x');
  auto big = ReadFile(Path("big"), 100000);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size(), 100000u);
  // One byte below the size: the reported file size alone is enough to refuse it.
  auto over = ReadFile(Path("big"), 99999);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), "read " + Path("big") + ": larger than 99999 bytes");

  // Kernel tables report size 0 and are read to their end all the same.
  auto proc = ReadFile("/proc/self/mountinfo", kLargeFileMax);
  ASSERT_TRUE(proc.has_value()) << proc.error().Text();
  EXPECT_NE(proc->find(" / "), std::string::npos);
}

TEST_F(ReadFileTest, AnythingButARegularFileFailsAtOnce) {
  // A FIFO nobody writes to would block a plain open() for ever.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", Path("zero"));
  std::filesystem::create_symlink(Path("fifo"), Path("to-fifo"));
  // Links are followed, so the type checked is the target's. /dev/zero never ends; this message,
  // not "larger than", shows it is refused before reading.
  for (const std::string& path : {Path("fifo"), Path("zero"), Path("to-fifo"), dir_}) {
    auto got = ReadFile(path, kSmallFileMax);
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error().Text(), "read " + path + ": not a regular file");
    EXPECT_FALSE(got.error().Is(ErrNotExist));
  }
}

TEST_F(ReadFileTest, MissingAndUnopenable) {
  auto missing = ReadFile(Path("absent"), kSmallFileMax);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  EXPECT_EQ(missing.error().Text(), "open " + Path("absent") + ": no such file or directory");

  // The link points to itself, so open fails for a reason other than a missing file.
  std::filesystem::create_symlink("loop", Path("loop"));
  auto loop = ReadFile(Path("loop"), kSmallFileMax);
  ASSERT_FALSE(loop.has_value());
  EXPECT_FALSE(loop.error().Is(ErrNotExist));
  EXPECT_EQ(loop.error().Text(), "open " + Path("loop") + ": too many levels of symbolic links");
}

}  // namespace
}  // namespace util

#include "util/dir.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "util/syscall_fault.h"
#include "util/syserr.h"

namespace util {
namespace {

TEST(DirReader, ListsEntriesWithoutDots) {
  auto dir = std::filesystem::temp_directory_path() / ("dir-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "sub");
  ASSERT_TRUE(std::ofstream(dir / "a"));
  ASSERT_TRUE(std::ofstream(dir / ".hidden"));
  DirReader r(dir.string());
  ASSERT_TRUE(r.Opened());
  std::set<std::string> names;
  while (const dirent* e = r.Next()) names.insert(e->d_name);
  EXPECT_FALSE(r.Err());
  EXPECT_EQ(names, (std::set<std::string>{".hidden", "a", "sub"}));
  // After the end it stays at the end.
  EXPECT_EQ(r.Next(), nullptr);
  std::filesystem::remove_all(dir);
}

TEST(DirReader, OpenFailureNamesThePath) {
  DirReader r("/nonexistent/dir");
  EXPECT_FALSE(r.Opened());
  EXPECT_EQ(r.Next(), nullptr);
  EXPECT_EQ(r.Errno(), ENOENT);
  EXPECT_EQ(r.Err().Text(), "open /nonexistent/dir: no such file or directory");
}

// A read the kernel fails (EIO, or EOVERFLOW on a 32-bit build without
// large-file support) is an error, not the end of the directory.
TEST(DirReader, FailedReadIsAnErrorNotTheEnd) {
  for (int errnum : {EIO, EOVERFLOW}) {
    int got = WithFailingSyscall(SYS_getdents64, errnum, [errnum] {
      DirReader r("/");
      if (!r.Opened()) return 1;
      if (r.Next() != nullptr) return 2;
      if (!r.Err() || r.Errno() != errnum) return 3;
      if (r.Err().Text() != "readdir /: " + ErrnoText(errnum)) return 4;
      return 0;
    });
    EXPECT_EQ(got, 0) << ErrnoText(errnum);
  }
}

}  // namespace
}  // namespace util

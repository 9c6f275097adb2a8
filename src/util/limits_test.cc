#include "util/limits.h"

#include "util/syserr.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace util {
namespace {

// Runs `fn` in a child (the limits it sets stay there); its exit status.
int InChild(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void SetLimit(int resource, rlim_t cur) {
  struct rlimit rl;
  getrlimit(resource, &rl);
  rl.rlim_cur = cur;
  setrlimit(resource, &rl);
}

TEST(Limits, NothingExhaustedWithoutTightLimits) {
  EXPECT_EQ(InChild([] { return ExhaustedLimit().empty() ? 0 : 1; }), 0);
}

TEST(Limits, DescriptorsNearTheirLimit) {
  EXPECT_EQ(InChild([] {
              SetLimit(RLIMIT_NOFILE, 8);
              while (dup(0) >= 0) {
              }
              if (LimitText(EMFILE) != "too many open files (limit 8)") return 1;
              return ExhaustedLimit() == "too many open files (limit 8)" ? 0 : 2;
            }),
            0);
}

// A failed call names the limit that ran out, not the bare errno text: a
// read that could not allocate under `ulimit -v` is not a bad file.
TEST(Limits, SystemCallErrorsNameTheLimit) {
  EXPECT_EQ(InChild([] {
              SetLimit(RLIMIT_NOFILE, 8);
              if (SysError("read", "/etc/os-release", ENOMEM).Text().rfind(
                      "read /etc/os-release: out of memory", 0) != 0)
                return 1;
              if (SysError("open", "/etc/os-release", EMFILE).Text() !=
                  "open /etc/os-release: too many open files (limit 8)")
                return 2;
              if (SysError("pipe", ENFILE).Text() != "pipe: too many open files in the system") return 3;
              return SysError("open", "/x", ENOENT).Text() == "open /x: no such file or directory"
                         ? 0
                         : 4;
            }),
            0);
}

// A thread that cannot get its stack: the memory limit is named, not
// "resource temporarily unavailable"; the start is an error, not a throw.
TEST(Limits, ThreadStartUnderAMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address space limit";
#endif
  EXPECT_EQ(InChild([] {
              struct rlimit rl;
              getrlimit(RLIMIT_AS, &rl);
              // A little above what the process uses now: no room for a stack.
              FILE* f = fopen("/proc/self/statm", "r");
              unsigned long long pages = 0;
              if (!f || fscanf(f, "%llu", &pages) != 1) return 9;
              fclose(f);
              const rlim_t limit = pages * sysconf(_SC_PAGESIZE) + (2u << 20);
              SetLimit(RLIMIT_AS, limit);
              auto t = StartThread("the test thread", [] {});
              if (t) {
                t->join();
                return 1;
              }
              const std::string want = "starting the test thread: out of memory (address space limit " +
                                       std::to_string(limit >> 20) + " MiB)";
              if (t.error().Text() != want) return 2;
              if (LimitText(ENOMEM).rfind("out of memory (address space limit ", 0) != 0) return 3;
              return ExhaustedLimit().rfind("out of memory", 0) == 0 ? 0 : 4;
            }),
            0);
}

TEST(Limits, OtherErrnosKeepTheirText) {
  EXPECT_EQ(LimitText(EACCES), "permission denied");
  EXPECT_EQ(LimitText(ENFILE), "too many open files in the system");
}

}  // namespace
}  // namespace util

#include "util/limits.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/dir.h"
#include "util/syserr.h"

namespace util {

namespace {

// Headroom below a limit that still counts as reaching it: a failed call
// wanted a few descriptors (a socket pair, a pipe) or a thread's stack.
constexpr long kFdHeadroom = 4;
constexpr unsigned long long kMemoryHeadroom = 16ull << 20;

bool Finite(int resource, rlim_t& cur) {
  struct rlimit rl;
  if (::getrlimit(resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return false;
  cur = rl.rlim_cur;
  return true;
}

std::string FilesText() {
  rlim_t cur = 0;
  if (!Finite(RLIMIT_NOFILE, cur)) return "too many open files";
  return "too many open files (limit " + std::to_string(cur) + ")";
}

std::string MemoryText() {
  rlim_t cur = 0;
  if (Finite(RLIMIT_AS, cur)) {
    return "out of memory (address space limit " + std::to_string(cur >> 20) + " MiB)";
  }
  if (Finite(RLIMIT_DATA, cur)) {
    return "out of memory (data limit " + std::to_string(cur >> 20) + " MiB)";
  }
  return "out of memory";
}

std::string ProcessesText() {
  rlim_t cur = 0;
  Finite(RLIMIT_NPROC, cur);
  return "too many processes (limit " + std::to_string(cur) + ")";
}

// Address space in use, from /proc/self/statm (pages); 0 when unknown.
unsigned long long AddressSpaceInUse() {
  int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[64] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  unsigned long long pages = 0;
  if (std::sscanf(buf, "%llu", &pages) != 1) return 0;
  return pages * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
}

bool FilesExhausted() {
  rlim_t cur = 0;
  if (!Finite(RLIMIT_NOFILE, cur)) return false;
  DirReader fds("/proc/self/fd");
  if (!fds.Opened()) return fds.Errno() == EMFILE || fds.Errno() == ENFILE;
  long open = -1;  // the directory's own descriptor
  while (fds.Next()) ++open;
  return open + kFdHeadroom >= static_cast<long>(cur);
}

bool MemoryExhausted() {
  rlim_t cur = 0;
  if (!Finite(RLIMIT_AS, cur)) return false;
  unsigned long long used = AddressSpaceInUse();
  return used != 0 && used + kMemoryHeadroom >= cur;
}

}  // namespace

std::string LimitText(int errnum) {
  switch (errnum) {
    case ENOMEM: return MemoryText();
    case EMFILE: return FilesText();
    case ENFILE: return "too many open files in the system";
    case EAGAIN: {
      // A thread or process could not be made: its memory (a stack) or the
      // user's process limit.
      if (MemoryExhausted()) return MemoryText();
      rlim_t cur = 0;
      if (Finite(RLIMIT_NPROC, cur) && ::geteuid() != 0) return ProcessesText();
      rlim_t as = 0;
      if (Finite(RLIMIT_AS, as)) return MemoryText();
      return "out of memory or processes (" + ErrnoText(errnum) + ")";
    }
    default: return ErrnoText(errnum);
  }
}

std::string ExhaustedMemory() { return MemoryExhausted() ? MemoryText() : ""; }

std::string ExhaustedLimit() {
  if (FilesExhausted()) return FilesText();
  if (MemoryExhausted()) return MemoryText();
  return "";
}

}  // namespace util

#include "shell/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "logger/logger.h"
#include "shell/process.h"
#include "shell/split.h"
#include "util/fd.h"
#include "util/quote.h"
#include "util/syserr.h"

namespace shell {

namespace {

// Large enough that passing output through costs few system calls.
constexpr std::size_t kBufferSize = std::size_t{128} * 1024;
constexpr std::size_t kSpliceChunk = std::size_t{1024} * 1024;
// How long a background process the child left behind may keep writing to
// the pipe after the child has ended.
constexpr std::chrono::milliseconds kAfterExit{500};
// Without a pidfd, how often a quiet pipe's child is looked at to see
// whether it has ended.
constexpr int kEndCheckMs = 50;


// Blocks SIGPIPE on this thread while our standard output is written, so a
// closed reader turns into an EPIPE error instead of ending the program; a
// SIGPIPE raised meanwhile is consumed before the mask is restored.
class sigpipeGuard {
 public:
  sigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~sigpipeGuard() {
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        struct timespec zero {};
        while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  sigpipeGuard(const sigpipeGuard&) = delete;
  sigpipeGuard& operator=(const sigpipeGuard&) = delete;

 private:
  sigset_t set_;
  sigset_t old_;
  bool wasPending_ = false;
};

enum class sink { show, capture, discard };

// Where the child's combined output goes.
//
// The pipe is read until end of file, or, once the child has ended, until it
// holds nothing more: a background process the child left behind with the
// pipe open would otherwise keep the call waiting for as long as it lives.
// What the child wrote is all in the pipe when it ends, so nothing of its own
// is lost; a background process still writing gets at most kAfterExit more.
class outputStream {
 public:
  outputStream(sink mode, std::string& captured) : mode_(mode), captured_(captured) {}

  void Put(std::string_view text) {
    switch (mode_) {
      case sink::show:
        writeStdout(text.data(), text.size());
        break;
      case sink::capture:
        captured_.append(text);
        break;
      case sink::discard:
        break;
    }
  }

  // Reads `in` as described above. The end of the child `pid` is seen
  // through `pidfd`, or, when that is invalid (kernels before 5.3, no
  // descriptor left), by asking every kEndCheckMs while the pipe is quiet.
  // Once our standard output has failed the rest is still read and
  // dropped, so the child never blocks on a full pipe or dies of SIGPIPE
  // because of us.
  void Drain(int in, pid_t pid, int pidfd) {
    splicing_ = mode_ == sink::show;
    if (splicing_) {
      // A larger pipe downstream lets each splice move a whole batch of the
      // child's writes instead of waking the reader every 64 KiB.
      struct stat st;
      if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) {
        ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, static_cast<int>(kSpliceChunk));
      }
    }
    // Non-blocking reads let the loop watch for the child's end; without
    // them the pipe is read to its end.
    int flags = ::fcntl(in, F_GETFL);
    bool watch = flags >= 0 && ::fcntl(in, F_SETFL, flags | O_NONBLOCK) == 0;
    bool byPidfd = watch && pidfd >= 0;
    int timeout = watch && !byPidfd ? kEndCheckMs : -1;
    std::optional<std::chrono::steady_clock::time_point> stopAt;
    for (;;) {
      if (stopAt && std::chrono::steady_clock::now() >= *stopAt) return;
      ssize_t n = transfer(in);
      if (n > 0) continue;
      if (n == 0) return;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        readErr_ = util::SysError("read", "output pipe", errno);
        return;
      }
      // Nothing to read (or, when splicing, standard output is full).
      int pending = 0;
      if (splicing_ && ::ioctl(in, FIONREAD, &pending) == 0 && pending > 0) {
        struct pollfd out {STDOUT_FILENO, POLLOUT, 0};
        ::poll(&out, 1, -1);
        continue;
      }
      if (stopAt) return;  // the child has ended and the pipe is empty
      struct pollfd fds[2] = {{in, POLLIN, 0}, {pidfd, POLLIN, 0}};
      if (::poll(fds, byPidfd ? 2 : 1, timeout) < 0 && errno != EINTR) {
        readErr_ = util::SysError("poll", "output pipe", errno);
        return;
      }
      bool ended = byPidfd ? fds[1].revents != 0 : watch && Ended(pid);
      if (ended) stopAt = std::chrono::steady_clock::now() + kAfterExit;
    }
  }

  // A failure to read the pipe.
  util::Error ReadErr() const { return readErr_; }
  // A failure to write our standard output.
  util::Error WriteErr() const { return writeErr_; }

 private:
  // Moves one batch from `in` to where it goes: > 0 bytes moved, 0 at end of
  // file, < 0 with errno set.
  ssize_t transfer(int in) {
    if (splicing_ && !writeErr_) {
      // Zero-copy when standard output accepts it (a pipe, a file); a
      // terminal or an O_APPEND file refuses and we fall back to copying.
      ssize_t n = ::splice(in, nullptr, STDOUT_FILENO, nullptr, kSpliceChunk, SPLICE_F_MOVE);
      if (n >= 0 || errno == EINTR || errno == EAGAIN) return n;
      splicing_ = false;  // the write below reports a real failure
    }
    if (mode_ == sink::capture) {
      std::size_t old = captured_.size();
      captured_.resize(old + kBufferSize);
      ssize_t n = ::read(in, captured_.data() + old, kBufferSize);
      int saved = errno;
      captured_.resize(old + static_cast<std::size_t>(n > 0 ? n : 0));
      errno = saved;
      return n;
    }
    if (buf_.empty()) buf_.resize(kBufferSize);
    ssize_t n = ::read(in, buf_.data(), buf_.size());
    if (n > 0 && mode_ == sink::show) writeStdout(buf_.data(), static_cast<std::size_t>(n));
    return n;
  }

  void writeStdout(const char* p, std::size_t n) {
    if (writeErr_) return;
    if (int e = util::WriteAll(STDOUT_FILENO, std::string_view(p, n))) {
      writeErr_ = util::SysError("write", "/dev/stdout", e);
      // Said once; the child's outcome is what counts, not our terminal.
      logger::Warn("the command's output could not be shown, the rest is discarded", "error",
                   writeErr_);
    }
  }

  sink mode_;
  std::string& captured_;
  bool splicing_ = false;
  std::vector<char> buf_;
  util::Error writeErr_;
  util::Error readErr_;
};

// The program file for argv[0]: a name with a "/" as is, otherwise the first
// executable regular file of that name in the directories of PATH. Relative
// directories (".", empty entries) are skipped: a root process must not run
// whatever lies in its current directory.
util::Expected<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  auto notFound = [&] {
    return util::Fail("exec: " + util::Quote(name) + ": executable file not found in $PATH");
  };
  if (name.empty()) return notFound();
  const char* path = std::getenv("PATH");
  if (!path) return notFound();
  std::string_view dirs = path;
  for (;;) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (dir.starts_with('/')) {
      std::string candidate(dir);
      if (!candidate.ends_with('/')) candidate.push_back('/');
      candidate += name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return notFound();
}

// Starts the program with stdin from /dev/null and stdout and stderr on the
// write end of one pipe, whose read end is returned through `out`.
util::Expected<pid_t> start(const std::vector<std::string>& words, util::Fd& out) {
  auto path = lookPath(words[0]);
  if (!path) return util::Fail(path.error());

  auto pipe = MakePipe();
  if (!pipe) return util::Fail(pipe.error());

  auto pid = Spawn(*path, words, pipe->Write.get(), pipe->Write.get());
  if (!pid) return util::Fail(pid.error());

  out = std::move(pipe->Read);
  return pid;
}

Result execute(const std::string& command, sink mode) {
  Result r;
  auto failed = [&r](const util::Error& why) {
    r.End = ExitStatus::NotRun(why);
    r.Err = why;
    return r;
  };
  auto words = Split(command);
  if (!words) return failed(words.error());
  if (mode == sink::show) std::fflush(stdout);  // keep our own earlier lines first
  outputStream output(mode, r.Output);

  util::Fd pipe;
  auto pid = start(*words, pipe);
  if (!pid) {
    output.Put(pid.error().Text() + "\n");
    return failed(pid.error());
  }
  util::Fd child(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  output.Drain(pipe.get(), *pid, child.get());
  pipe.reset();

  ExitStatus end = Wait(*pid);
  if (Stopping()) {
    for (;;) ::pause();  // the process ends on the thread that stopped the child
  }
  // A lost output counts only against a child that otherwise succeeded.
  if (end.success() && output.ReadErr()) return failed(output.ReadErr());
  r.End = end;
  r.Err = end.Err();
  return r;
}

class execRunner final : public Runner {
 public:
  Result Run(const std::string& command) override {
    sigpipeGuard guard;
    return execute(command, sink::show);
  }
  Result Capture(const std::string& command) override { return execute(command, sink::capture); }
  Result Quiet(const std::string& command) override { return execute(command, sink::discard); }
};

}  // namespace

std::unique_ptr<Runner> NewRunner() { return std::make_unique<execRunner>(); }

}  // namespace shell

#include "shell/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "shell/process.h"
#include "shell/split.h"
#include "util/fd.h"
#include "util/quote.h"
#include "util/syserr.h"

extern char** environ;

namespace shell {

namespace {

// Large enough that passing output through costs few system calls.
constexpr std::size_t kBufferSize = 128 * 1024;
constexpr std::size_t kSpliceChunk = 1024 * 1024;


// Keeps a new descriptor clear of 0, 1 and 2: if the program runs with one
// of them closed, a pipe could land there and the child's dup2 calls would
// overwrite each other.
int aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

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

  // Reads `in` to end of file. Once our standard output has failed the rest
  // is still read and dropped, so the child never blocks on a full pipe.
  void Drain(int in) {
    if (mode_ == sink::capture) {
      drainInto(in);
      return;
    }
    bool splicing = mode_ == sink::show;
    if (splicing) {
      // A larger pipe downstream lets each splice move a whole batch of the
      // child's writes instead of waking the reader every 64 KiB.
      struct stat st;
      if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) {
        ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, static_cast<int>(kSpliceChunk));
      }
    }
    std::vector<char> buf(kBufferSize);
    for (;;) {
      if (splicing && !writeErr_) {
        // Zero-copy when standard output accepts it (a pipe, a file); a
        // terminal or an O_APPEND file refuses and we fall back to copying.
        ssize_t n = ::splice(in, nullptr, STDOUT_FILENO, nullptr, kSpliceChunk, SPLICE_F_MOVE);
        if (n > 0) continue;
        if (n == 0) return;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          struct pollfd pfd {STDOUT_FILENO, POLLOUT, 0};
          ::poll(&pfd, 1, -1);
          continue;
        }
        splicing = false;  // the write below reports a real failure
      }
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n == 0) return;
      if (n < 0) {
        if (errno == EINTR) continue;
        readErr_ = util::SysError("read", "output pipe", errno);
        return;
      }
      if (mode_ == sink::show && !writeErr_) writeStdout(buf.data(), static_cast<std::size_t>(n));
    }
  }

  // A failure to read the pipe or to write our standard output.
  util::Error Err() const { return readErr_ ? readErr_ : writeErr_; }

 private:
  void writeStdout(const char* p, std::size_t n) {
    if (writeErr_) return;
    if (int e = util::WriteAll(STDOUT_FILENO, std::string_view(p, n))) writeErr_ = util::SysError("write", "/dev/stdout", e);
  }

  void drainInto(int in) {
    for (;;) {
      std::size_t old = captured_.size();
      captured_.resize(old + kBufferSize);
      ssize_t n = ::read(in, captured_.data() + old, kBufferSize);
      captured_.resize(old + static_cast<std::size_t>(n > 0 ? n : 0));
      if (n == 0) return;
      if (n < 0) {
        if (errno == EINTR) continue;
        readErr_ = util::SysError("read", "output pipe", errno);
        return;
      }
    }
  }

  sink mode_;
  std::string& captured_;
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

std::string signalText(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: break;
  }
  const char* text = ::strsignal(sig);
  std::string out = text ? text : "signal " + std::to_string(sig);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

util::Error statusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return util::Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return util::Error("signal: " + signalText(WTERMSIG(status)));
  return util::Error("unexpected wait status " + std::to_string(status));
}

Result execute(const std::string& command, sink mode) {
  Result r;
  auto words = Split(command);
  if (!words) {
    r.Err = words.error();
    return r;
  }
  if (mode == sink::show) std::fflush(stdout);  // keep our own earlier lines first
  outputStream output(mode, r.Output);

  util::Fd pipe;
  auto pid = start(*words, pipe);
  if (!pid) {
    output.Put(pid.error().Text() + "\n");
    r.Err = pid.error();
    return r;
  }
  output.Drain(pipe.get());
  pipe.reset();

  Exit end = Wait(*pid);
  r.Err = end.Err ? end.Err : output.Err();
  r.ExitCode = end.Code > 0 ? end.Code : 0;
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

util::Expected<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::Fail(util::SysError("pipe", errno));
  Pipe p{util::Fd(aboveStdio(fds[0])), util::Fd(aboveStdio(fds[1]))};
  if (!p.Read.valid() || !p.Write.valid()) return util::Fail(util::SysError("pipe", errno));
  // Best effort: the default size also works.
  ::fcntl(p.Read.get(), F_SETPIPE_SZ, static_cast<int>(kSpliceChunk));
  return p;
}

util::Expected<pid_t> Spawn(const std::string& path, const std::vector<std::string>& argv,
                            int stdoutFd, int stderrFd) {
  util::Fd devNull(aboveStdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (!devNull.valid()) return util::Fail(util::SysError("open", "/dev/null", errno));
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (argv[i].find('\0') != std::string::npos) {
      return util::Fail("fork/exec " + path + ": argument " + std::to_string(i) +
                        " contains a NUL byte");
    }
  }
  // Every set-up call can fail (out of memory); a failure is a start failure.
  auto failed = [&](int rc) { return util::Fail(util::SysError("fork/exec", path, rc)); };
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions)) return failed(rc);
  struct actionsGuard {
    posix_spawn_file_actions_t* a;
    ~actionsGuard() { posix_spawn_file_actions_destroy(a); }
  } actionsDone{&actions};
  int rc = posix_spawn_file_actions_adddup2(&actions, devNull.get(), STDIN_FILENO);
  if (!rc) rc = posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  if (!rc) rc = posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
  // Descriptors other modules opened without O_CLOEXEC must not reach the
  // child either.
  if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc) return failed(rc);

  // Libraries in this process may ignore SIGPIPE; the child gets the
  // default so it stops when its reader goes away, and an empty mask.
  posix_spawnattr_t attr;
  if (int e = posix_spawnattr_init(&attr)) return failed(e);
  struct attrGuard {
    posix_spawnattr_t* a;
    ~attrGuard() { posix_spawnattr_destroy(a); }
  } attrDone{&attr};
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t mask;
  sigemptyset(&mask);
  rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (!rc) rc = posix_spawnattr_setsigmask(&attr, &mask);
  if (!rc) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc) return failed(rc);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const std::string& w : argv) cargv.push_back(const_cast<char*>(w.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, cargv.data(), environ);
  if (rc != 0) return failed(rc);
  return pid;
}

Exit Wait(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Exit{util::SysError("wait", errno), -1};
  if (WIFEXITED(status)) return Exit{statusError(status), WEXITSTATUS(status)};
  return Exit{statusError(status), -1};
}

std::unique_ptr<Runner> NewRunner() { return std::make_unique<execRunner>(); }

}  // namespace shell

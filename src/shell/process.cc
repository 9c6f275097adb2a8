#include "shell/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "logger/logger.h"
#include "util/limits.h"
#include "util/syserr.h"

extern char** environ;

namespace shell {

namespace {

// Large enough that passing output through costs few system calls.
constexpr std::size_t kPipeSize = std::size_t{1024} * 1024;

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

// Children started and not yet reaped. A child is reaped only with the lock
// held and after it left this set, so a pid found here is still our child
// and never a reused one.
struct children {
  std::mutex mu;
  std::set<pid_t> running;
  // Set by StopChildren: the process is ending and starts nothing more.
  bool stopped = false;
};

children& registry() {
  static children* c = new children;  // used until the process ends
  return *c;
}

// Waits until every child in `pids` has ended or `until` has passed; the
// ones still running are left in `pids`.
void awaitEnd(std::set<pid_t>& pids, std::chrono::steady_clock::time_point until) {
  for (;;) {
    {
      std::lock_guard lock(registry().mu);
      for (auto it = pids.begin(); it != pids.end();) {
        bool gone = !registry().running.count(*it) || Ended(*it);
        it = gone ? pids.erase(it) : std::next(it);
      }
    }
    if (pids.empty() || std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

util::Expected<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::Fail(util::SysError("pipe", errno));
  Pipe p{util::Fd(aboveStdio(fds[0])), util::Fd(aboveStdio(fds[1]))};
  if (!p.Read.valid() || !p.Write.valid()) return util::Fail(util::SysError("pipe", errno));
  // Best effort: the default size also works.
  ::fcntl(p.Read.get(), F_SETPIPE_SZ, static_cast<int>(kPipeSize));
  return p;
}

namespace {

// Closes every descriptor from `from` on except `keep`. In a forked child:
// system calls only.
void closeFromExcept(int from, int keep) {
#ifdef SYS_close_range
  auto closeRange = [](int lo, int hi) {
    return lo > hi || ::syscall(SYS_close_range, static_cast<unsigned>(lo), static_cast<unsigned>(hi), 0) == 0;
  };
  if (closeRange(from, keep - 1) && closeRange(keep + 1, ~0U >> 1)) return;
#endif
  // Kernels before 5.9.
  rlimit lim{};
  long max = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                 ? static_cast<long>(lim.rlim_cur)
                 : 65536;
  for (long fd = from; fd < max; ++fd) {
    if (fd != keep) ::close(static_cast<int>(fd));
  }
}

// posix_spawn's effects by hand, for C libraries that cannot close the other
// descriptors in the child. The child reports a failure to start through a
// close-on-exec pipe. Called with the registry locked.
int forkExec(pid_t& pid, const std::string& path, char* const argv[], int devNull, int stdoutFd,
             int stderrFd) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  util::Fd reportRead(report[0]), reportWrite(report[1]);
  // No handler of ours may run in the child before exec.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid = ::fork();
  if (pid == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction cur {};
      if (::sigaction(sig, nullptr, &cur) != 0) continue;
      if (sig == SIGPIPE || cur.sa_handler != SIG_IGN) ::sigaction(sig, &dfl, nullptr);
    }
    int err = 0;
    const int from[] = {devNull, stdoutFd, stderrFd};
    for (int target = 0; target < 3 && !err; ++target) {
      if (from[target] == target) {
        // dup2 onto itself keeps close-on-exec; the child needs it cleared.
        int flags = ::fcntl(target, F_GETFD);
        if (flags < 0 || ::fcntl(target, F_SETFD, flags & ~FD_CLOEXEC) != 0) err = errno;
      } else if (::dup2(from[target], target) < 0) {
        err = errno;
      }
    }
    if (!err) {
      closeFromExcept(3, reportWrite.get());
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(path.c_str(), argv, environ);
      err = errno;
    }
    [[maybe_unused]] ssize_t n = ::write(reportWrite.get(), &err, sizeof err);
    ::_exit(127);
  }
  int forkErr = pid < 0 ? errno : 0;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (forkErr) return forkErr;
  reportWrite.reset();
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(reportRead.get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n != sizeof childErr) return 0;  // exec closed the pipe: started
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  return childErr;
}

}  // namespace

util::Expected<pid_t> Spawn(const std::string& path, const std::vector<std::string>& argv,
                            int stdoutFd, int stderrFd, SpawnWith with) {
#ifndef TARNWICK_HAVE_ADDCLOSEFROM
  with = SpawnWith::ForkExec;
#endif
  util::Fd devNull(aboveStdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (!devNull.valid()) return util::Fail(util::SysError("open", "/dev/null", errno));
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (argv[i].find('\0') != std::string::npos) {
      return util::Fail("fork/exec " + path + ": argument " + std::to_string(i) +
                        " contains a NUL byte");
    }
  }
  // Every set-up call can fail (out of memory); a failure is a start failure,
  // which names the limit when one ran out.
  auto failed = [&](int rc) { return util::Fail("fork/exec " + path + ": " + util::LimitText(rc)); };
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
#ifdef TARNWICK_HAVE_ADDCLOSEFROM
  if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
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
  {
    std::lock_guard lock(registry().mu);
    if (registry().stopped) return failed(ECANCELED);
    rc = with == SpawnWith::ForkExec
             ? forkExec(pid, path, cargv.data(), devNull.get(), stdoutFd, stderrFd)
             : ::posix_spawn(&pid, path.c_str(), &actions, &attr, cargv.data(), environ);
    if (rc == 0) registry().running.insert(pid);
  }
  if (rc != 0) return failed(rc);
  return pid;
}

bool Ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid != 0;
}

ExitStatus Wait(pid_t pid) {
  // Wait without reaping, then reap with the registry locked (see children).
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(registry().mu);
  registry().running.erase(pid);
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return ExitStatus::NotRun(util::SysError("wait", errno));
  if (WIFEXITED(status)) return ExitStatus::Exited(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return ExitStatus::Signalled(WTERMSIG(status));
  return ExitStatus::NotRun(util::Error("unexpected wait status " + std::to_string(status)));
}

bool Stopping() {
  std::lock_guard lock(registry().mu);
  return registry().stopped;
}

void StopChildren(int sig, std::chrono::milliseconds grace) {
  std::set<pid_t> pids;
  {
    std::lock_guard lock(registry().mu);
    registry().stopped = true;
    pids = registry().running;
    for (pid_t pid : pids) ::kill(pid, sig);
  }
  awaitEnd(pids, std::chrono::steady_clock::now() + grace);
  if (pids.empty()) return;
  {
    std::lock_guard lock(registry().mu);
    for (pid_t pid : pids) {
      if (!registry().running.count(pid)) continue;
      logger::Warn("the command did not end in time, killing it", "pid", pid,
                   "waited_seconds", std::chrono::duration_cast<std::chrono::seconds>(grace).count());
      ::kill(pid, SIGKILL);
    }
  }
  awaitEnd(pids, std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

}  // namespace shell

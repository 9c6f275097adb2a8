#include "interrupt/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "logger/logger.h"
#include "util/limits.h"

namespace interrupt {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Who has the cleanup at the moment.
enum class Phase {
  Idle,           // nothing armed: signals take their default course
  Armed,          // a signal would run the armed cleanup
  OwnerRunning,   // the owner's first Run is under way
  SignalRunning,  // the watcher runs the cleanup; the process is ending
};

struct State {
  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::Idle;
  const Cleanup* owner = nullptr;
  std::function<void(int)> fn;  // the owner's function, copied when armed
};

// Never destroyed: the watcher may use it while the process exits.
State& state() {
  static State* s = new State;
  return *s;
}

// Written once, before any handler is installed.
int g_pipeWrite = -1;

extern "C" void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // Non-blocking: with the pipe full, one more signal of a burst is dropped.
  ssize_t n = ::write(g_pipeWrite, &b, 1);
  (void)n;
  errno = saved;
}

// Only the signals handled here are ever named; a table instead of
// sigabbrev_np, which not every C library has.
std::string signalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
  }
  return "signal " + std::to_string(sig);
}

[[noreturn]] void endProcess(int sig) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(128 + sig);
}

// The signal's default course: the process ends by it.
[[noreturn]] void reraise(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::fflush(stdout);
  ::raise(sig);
  endProcess(sig);  // only if the signal did not end the process
}

void handle(int sig) {
  State& s = state();
  std::unique_lock lk(s.mu);
  switch (s.phase) {
    case Phase::Armed: {
      s.phase = Phase::SignalRunning;
      std::function<void(int)> fn = s.fn;
      lk.unlock();
      logger::Warn("interrupted, cleaning up before exiting", "signal", signalName(sig));
      fn(sig);
      endProcess(sig);
    }
    case Phase::OwnerRunning:
      // The cleanup is under way on the owner's thread: let it finish, then
      // end as an interrupted run does.
      s.cv.wait(lk, [&] { return s.phase != Phase::OwnerRunning; });
      endProcess(sig);
    case Phase::SignalRunning:
      return;  // only this thread sets it, and it never comes back
    case Phase::Idle:
      break;
  }
  lk.unlock();
  reraise(sig);
}

void watch(int fd) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(fd, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the write end never closes
    handle(b);
  }
}

void install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    logger::Error("cannot watch for interrupting signals", "error", "pipe: " + util::LimitText(errno));
    return;
  }
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  auto watcher = util::StartThread("the signal watcher", watch, fds[0]);
  if (!watcher) {
    // Signals then end the program as they would without us.
    logger::Error("cannot watch for interrupting signals", "error", watcher.error());
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  watcher->detach();
  g_pipeWrite = fds[1];

  for (int sig : kSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    bool isDefault = !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL;
    if (!isDefault) continue;  // ignored (nohup) or someone else's: left alone
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int other : kSignals) sigaddset(&sa.sa_mask, other);
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
  }
}

[[noreturn]] void waitForTheEnd(std::unique_lock<std::mutex>& lk) {
  State& s = state();
  for (;;) s.cv.wait(lk);
}

}  // namespace

Cleanup::Cleanup(std::function<void()> fn)
    : Cleanup(std::function<void(int)>([fn = std::move(fn)](int) { fn(); })) {}

Cleanup::Cleanup(std::function<void(int)> fn) : fn_(std::move(fn)) {
  static std::once_flag once;
  std::call_once(once, install);
  State& s = state();
  std::lock_guard lk(s.mu);
  if (s.owner != nullptr) {
    std::fputs("interrupt::Cleanup: another cleanup is armed\n", stderr);
    std::abort();
  }
  s.owner = this;
  s.fn = fn_;
  s.phase = Phase::Armed;
}

Cleanup::~Cleanup() { Disarm(); }

void Cleanup::Disarm() {
  State& s = state();
  std::unique_lock lk(s.mu);
  if (s.owner != this) return;
  if (s.phase == Phase::SignalRunning) waitForTheEnd(lk);
  s.owner = nullptr;
  s.fn = nullptr;
  s.phase = Phase::Idle;
  s.cv.notify_all();
}

void Cleanup::Run() {
  State& s = state();
  std::unique_lock lk(s.mu);
  if (s.owner == this && s.phase == Phase::SignalRunning) waitForTheEnd(lk);
  const bool first = s.owner == this && s.phase == Phase::Armed;
  if (first) s.phase = Phase::OwnerRunning;
  lk.unlock();

  fn_(0);

  if (!first) return;
  lk.lock();
  s.owner = nullptr;
  s.fn = nullptr;
  s.phase = Phase::Idle;
  s.cv.notify_all();
}

bool Cleanup::Armed() const {
  State& s = state();
  std::lock_guard lk(s.mu);
  return s.owner == this && s.phase == Phase::Armed;
}

}  // namespace interrupt

// Cleanup that must also happen when the process is interrupted: a server
// must never be left, say, with its agent disabled because an operator
// pressed Ctrl-C or the service manager stopped the unit.
//
//   interrupt::Cleanup enableAgain([&] { cleanup(service); });
//   ...                      // SIGINT/SIGTERM/SIGHUP here: cleanup, exit 128+sig
//   enableAgain.Run();       // cleanup now; from here signals act as usual
//
// While a Cleanup is armed, SIGINT, SIGTERM or SIGHUP make a dedicated
// watcher thread run its function and then end the process with status
// 128 + the signal number. The signal handler itself only writes the signal
// number to a pipe (async-signal-safe); everything else happens on the
// watcher. Child processes are not touched here: they get the terminal's or
// the service manager's signals as they would anyway, and a cleanup that
// must pass the signal on to them takes the signal number (below). When no
// Cleanup is armed a signal takes its default course (the process ends by
// that signal).
//
// The handlers are installed on the first arming and stay; a signal that was
// not at its default disposition then (ignored, as under nohup, or caught by
// someone else) is left alone. Handlers use SA_RESTART, and the runner and
// the sleeps of the program already resume after EINTR.
#pragma once

#include <functional>

namespace interrupt {

class Cleanup {
 public:
  // Arms `fn`. At most one Cleanup is armed in the process at a time; arming
  // a second one is a programming error and aborts.
  explicit Cleanup(std::function<void()> fn);
  // As above; `fn` gets the interrupting signal's number, or 0 when the
  // owner runs it with Run.
  explicit Cleanup(std::function<void(int sig)> fn);

  // Disarms without running `fn`. If a signal has already started `fn`,
  // waits for the process to end instead (it ends as soon as `fn` returns).
  ~Cleanup();

  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

  // Runs `fn` on the calling thread. The first call (while armed) disarms:
  // a signal arriving while it runs waits for it to finish and then ends the
  // process with 128 + signal; a signal after it takes its default course.
  // Later calls just run `fn` again. If a signal already started `fn` on the
  // watcher, this never returns: the process is ending.
  void Run();

  // Disarms without running `fn`; as the destructor.
  void Disarm();

  // Whether a signal would run `fn` now.
  bool Armed() const;

 private:
  std::function<void(int sig)> fn_;
};

}  // namespace interrupt

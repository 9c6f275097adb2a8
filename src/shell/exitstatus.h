// How a child program ended, as one value: it exited with a status, a
// signal killed it, or it could not be started or waited for. Every rule
// that reads a child's end (its error text, the runner's exit code, the
// agent's success) starts from this value.
//
//   shell::ExitStatus end = shell::Wait(pid);
//   if (end.exited() && end.status() == 2) ...
//   util::Error err = end.Err();  // "exit status 2"
#pragma once

#include <string>

#include "util/error.h"

namespace shell {

class ExitStatus {
 public:
  enum class State {
    Exited,     // it ended by itself with Status()
    Signalled,  // Signal() ended it
    NotRun,     // it could not be started or waited for: Failure()
  };

  // A child that exited with status 0.
  ExitStatus() = default;

  static ExitStatus Exited(int status) { return ExitStatus(State::Exited, status, 0, {}); }
  static ExitStatus Signalled(int sig) { return ExitStatus(State::Signalled, 0, sig, {}); }
  static ExitStatus NotRun(const util::Error& why) { return ExitStatus(State::NotRun, 0, 0, why); }

  State state() const { return state_; }
  bool exited() const { return state_ == State::Exited; }
  bool signalled() const { return state_ == State::Signalled; }
  // The exit status (0-255) when exited, else 0.
  int status() const { return status_; }
  // The signal when signalled, else 0.
  int signal() const { return signal_; }
  // Why it did not run, else no error.
  const util::Error& failure() const { return failure_; }

  // Exited with status 0.
  bool success() const { return exited() && status_ == 0; }

  // "exit status N", "signal: NAME" (SignalText), the failure as it is, or
  // no error for status 0.
  util::Error Err() const;

 private:
  ExitStatus(State state, int status, int sig, const util::Error& failure)
      : state_(state), status_(status), signal_(sig), failure_(failure) {}

  State state_ = State::Exited;
  int status_ = 0;
  int signal_ = 0;
  util::Error failure_;
};

// A signal's description in lower case ("terminated", "killed").
std::string SignalText(int sig);

}  // namespace shell

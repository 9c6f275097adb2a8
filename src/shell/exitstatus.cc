/*
 * Turns the end of a child process into error text: the state picks the wording, and for a signal
 * the text comes from a fixed table or, failing that, the C library.
 */
#include "shell/exitstatus.h"

#include <signal.h>

#include <cctype>
#include <cstring>

namespace shell {

util::Error ExitStatus::Err() const {
  switch (state_) {
    case State::Exited:
      if (status_ == 0) return {};
      return util::Error("exit status " + std::to_string(status_));
    case State::Signalled: return util::Error("signal: " + SignalText(signal_));
    // A child that did not run gets an error even without a stated reason, so it can't pass for a
    // success.
    case State::NotRun: return failure_ ? failure_ : util::Error("unknown exit status");
  }
  return util::Error("unknown exit status");
}

std::string SignalText(int sig) {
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
  // strsignal may return null or a buffer that a later call overwrites, hence the fallback and the
  // immediate copy.
  std::string out = text ? text : "signal " + std::to_string(sig);
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace shell

// Starting child programs. Callers hand over one command line as a string;
// it is split into words by POSIX-shell rules (no shell is started) and the
// program runs with an empty standard input and its standard output and
// error joined on one pipe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "shell/exitstatus.h"
#include "util/error.h"

namespace shell {

struct Result {
  // Combined stdout+stderr, filled by Capture only.
  std::string Output;
  // How the child ended. A child that exited with status 0 but whose
  // output could not be read did not run as far as we can tell: NotRun with
  // that failure. A split error is NotRun too.
  ExitStatus End;
  // Why the command did not succeed (End.Err()); no error on success.
  util::Error Err;

  // The child's non-zero exit status; 0 for success and for every failure
  // that is not an exit status (split error, start failure, signal).
  std::int64_t ExitCode() const { return End.exited() ? End.status() : 0; }
  bool Succeeded() const { return !Err && ExitCode() == 0; }
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Shows the child's output on standard output as it arrives.
  virtual Result Run(const std::string& command) = 0;
  // Returns the child's output whole in Result::Output.
  virtual Result Capture(const std::string& command) = 0;
  // Discards the child's output.
  virtual Result Quiet(const std::string& command) = 0;
};

// The program's runner. It holds no state: one instance serves every caller,
// and calls from several threads are independent of each other.
//
// A call reads the child's output while it runs and waits for it to end.
// A background process that the child leaves holding its output open is not
// waited for: once the child has ended, what is left in the pipe is read and
// the call returns. When our standard output fails during Run (closed, full,
// a reader that went away), the rest of the output is read and dropped, one
// WARN record says so, and the outcome is the child's alone.
std::unique_ptr<Runner> NewRunner();

}  // namespace shell

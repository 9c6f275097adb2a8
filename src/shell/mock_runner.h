// GMock double of the command runner, and results shaped the way the
// program's runner reports them, for the tests of modules that start
// programs.
#pragma once

#include <gmock/gmock.h>

#include <cstdint>
#include <string>

#include "shell/exitstatus.h"
#include "shell/runner.h"

namespace shell::testing {

class MockRunner : public Runner {
 public:
  MOCK_METHOD(Result, Run, (const std::string& command), (override));
  MOCK_METHOD(Result, Capture, (const std::string& command), (override));
  MOCK_METHOD(Result, Quiet, (const std::string& command), (override));
};

// The result of a child that ended as `end`, with its output.
inline Result Ended(const ExitStatus& end, const std::string& output = "") {
  return Result{output, end, end.Err()};
}
inline Result Ok(const std::string& output = "") { return Ended(ExitStatus(), output); }
// An exit with `code`: for a non-zero one, the error "exit status N".
inline Result Exited(int code, const std::string& output = "") {
  return Ended(ExitStatus::Exited(code), output);
}
// A command that a signal ended: "signal: killed" and the like.
inline Result Signalled(int sig) { return Ended(ExitStatus::Signalled(sig)); }
// A command that did not run (not started), with this error.
inline Result NotStarted(const util::Error& why) { return Ended(ExitStatus::NotRun(why)); }
inline Result NotStarted(const std::string& text) { return NotStarted(util::Error(text)); }
// The exit status without its error, which the runner never reports: for
// callers that must look at the code and not only at the error.
inline Result BareExit(int code) { return Result{"", ExitStatus::Exited(code), {}}; }

}  // namespace shell::testing

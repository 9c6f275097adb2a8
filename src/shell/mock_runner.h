// GMock double of the command runner, and results shaped the way the
// program's runner reports them, for the tests of modules that start
// programs.
#pragma once

#include <gmock/gmock.h>

#include <cstdint>
#include <string>

#include "shell/process.h"
#include "shell/runner.h"

namespace shell::testing {

class MockRunner : public Runner {
 public:
  MOCK_METHOD(Result, Run, (const std::string& command), (override));
  MOCK_METHOD(Result, Capture, (const std::string& command), (override));
  MOCK_METHOD(Result, Quiet, (const std::string& command), (override));
};

inline Result Ok(std::string output = "") { return Result{std::move(output), 0, {}}; }
// A non-zero exit: the code and the error "exit status N".
inline Result Exit(std::int64_t code) {
  if (code == 0) return Ok();
  return Result{"", code, util::Error("exit status " + std::to_string(code))};
}
// Only the code, no error.
inline Result BareExit(std::int64_t code) { return Result{"", code, {}}; }
// A command that did not run (not started).
inline Result RunError(std::string text) { return Result{"", 0, util::Error(std::move(text))}; }
// A command that a signal ended: "signal: killed" and the like.
inline Result Signaled(int sig) {
  return Result{"", 0, util::Error("signal: " + SignalText(sig)), sig};
}

}  // namespace shell::testing

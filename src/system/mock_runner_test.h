// GMock double of the command runner for this module's tests.
#pragma once

#include <gmock/gmock.h>

#include "shell/runner.h"

namespace sys::testing {

class MockRunner : public shell::Runner {
 public:
  MOCK_METHOD(shell::Result, Run, (const std::string& command), (override));
  MOCK_METHOD(shell::Result, Capture, (const std::string& command), (override));
  MOCK_METHOD(shell::Result, Quiet, (const std::string& command), (override));
};

inline shell::Result Ok(std::string output = "") { return shell::Result{std::move(output), 0, {}}; }
// A non-zero exit as the program's runner reports it: the code and an error.
inline shell::Result Exit(std::int64_t code) {
  return shell::Result{"", code, util::Error("exit status " + std::to_string(code))};
}
// Only the code, no error: the callers still check the code on its own.
inline shell::Result BareExit(std::int64_t code) { return shell::Result{"", code, {}}; }
// A command that did not run to an exit status (not found, killed).
inline shell::Result RunError(std::string text) { return shell::Result{"", 0, util::Error(std::move(text))}; }

}  // namespace sys::testing

#include <sstream>

#include "logger/logger.h"

namespace sys::testing {

// Collects the text records logged while it lives.
class LogCapture {
 public:
  LogCapture() { logger::InitLogger(&out_, false); }
  ~LogCapture() { logger::InitLogger(nullptr, false); }
  std::string Text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

}  // namespace sys::testing

#include "shell/exitstatus.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <string>

#include "shell/runner.h"

namespace shell {
namespace {

// Every rule that reads a child's end, per state: the error text, the
// runner's exit code (an exit status only, never a made-up number) and
// success (only status 0, and only without an error).
TEST(ExitStatusTest, RulesPerState) {
  struct Case {
    const char* name;
    ExitStatus end;
    std::string text;  // of Err(); empty for no error
    std::int64_t exitCode;
    bool succeeded;
  };
  const util::Error notFound("fork/exec /bin/none: no such file or directory");
  const Case cases[] = {
      {"default", ExitStatus(), "", 0, true},
      {"exit 0", ExitStatus::Exited(0), "", 0, true},
      {"exit 1", ExitStatus::Exited(1), "exit status 1", 1, false},
      {"exit 255", ExitStatus::Exited(255), "exit status 255", 255, false},
      {"killed", ExitStatus::Signalled(SIGKILL), "signal: killed", 0, false},
      {"terminated", ExitStatus::Signalled(SIGTERM), "signal: terminated", 0, false},
      {"not started", ExitStatus::NotRun(notFound), notFound.Text(), 0, false},
      {"no reason given", ExitStatus::NotRun({}), "unknown exit status", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::Error err = c.end.Err();
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(c.end.success(), !err);
    Result r{"", c.end, err};
    EXPECT_EQ(r.ExitCode(), c.exitCode);
    EXPECT_EQ(r.Succeeded(), c.succeeded);
  }
}

// A start failure keeps its own error, so that callers can recognise it.
TEST(ExitStatusTest, NotRunKeepsTheFailure) {
  const util::Error cause("wait: no child processes");
  ExitStatus end = ExitStatus::NotRun(util::Error::Wrap("reaping: %w", cause));
  EXPECT_EQ(end.state(), ExitStatus::State::NotRun);
  EXPECT_TRUE(end.Err().Is(cause));
  EXPECT_EQ(end.status(), 0);
  EXPECT_EQ(end.signal(), 0);
}

// A signal's description as the records show it.
TEST(ExitStatusTest, SignalText) {
  EXPECT_EQ(SignalText(SIGHUP), "hangup");
  EXPECT_EQ(SignalText(SIGSEGV), "segmentation fault");
  // Beyond the fixed list: the C library's text, lower case.
  EXPECT_EQ(SignalText(SIGWINCH), "window changed");
}

}  // namespace
}  // namespace shell

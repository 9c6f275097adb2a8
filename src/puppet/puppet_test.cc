/*
 * Exercises the control service without a real agent. Most tests use ServiceTest, whose strict
 * mock runner accepts only the command lines a test names and whose FakeTime holds lock, pid and
 * clock as plain fields, so a 600-second wait takes no real time. RemoteLogged instead puts a
 * script named puppet first on PATH and goes through the real halvet, where the strict runner
 * shows that nothing took the other way. Log output is read back through LogCapture, mostly by way
 * of HasRecord.
 */
#include "puppet/puppet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/mock_velmora_client.h"
#include "logger/log_capture.h"
#include "shell/mock_runner.h"
#include "util/scoped_env.h"

namespace puppet {
namespace {

using logger::LogCapture;
using shell::testing::BareExit;
using shell::testing::Exited;
using shell::testing::MockRunner;
using shell::testing::Ok;
using shell::testing::NotStarted;
using shell::testing::Signalled;
using util::testing::ScopedEnv;
using ::testing::_;
using ::testing::HasSubstr;
using ::testing::NiceMock;
using ::testing::Not;
using ::testing::Return;
using ::testing::StrictMock;

// Whether a text record holds `want`, written as "level=L msg=..." (the
// source attribute between them is skipped).
bool HasRecord(const std::string& log, const std::string& want) {
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    // Cuts from " source=" up to " msg=", so a line such as level=INFO source=x.cc:1 msg="a" is
    // compared as level=INFO msg="a".
    std::size_t src = line.find(" source=");
    std::size_t msg = line.find(" msg=");
    if (src != std::string::npos && msg != std::string::npos && src < msg) {
      line.erase(src, msg - src);
    }
    // A fragment is enough to match, but it must lie within one line, so level and message cannot
    // come from two different records.
    if (line.find(want) != std::string::npos) return true;
  }
  return false;
}

// A clock that moves only when the service sleeps, plus a millisecond per
// reading so that "after the deadline" is reached the way a real clock does.
struct FakeTime {
  // Starts at the clock's epoch; only differences between readings matter to the service.
  std::chrono::steady_clock::time_point t{};
  std::vector<std::chrono::seconds> sleeps;
  int checks = 0;
  // With 3 here, checks one to three find the lock and the fourth gets lockErrno. The default is
  // more than any test reaches, so the lock never goes away by itself.
  int runningChecks = 1 << 30;  // the lock exists for this many checks
  int lockErrno = ENOENT;       // the look-up's result once it is gone
  std::optional<pid_t> lockPid;  // the pid in the lock; none readable by default
  // Counted like runningChecks, but only looks at the process count, and there is none while
  // lockPid is empty.
  int pidAliveChecks = 1 << 30;  // the pid's process exists for this many looks
  int pidLooks = 0;

  // The callables capture this object by address, so it must outlive every service built from it.
  Platform platform() {
    return Platform{
        [this] { return checks++ < runningChecks ? 0 : lockErrno; },
        [this] {
          // Advances before returning, so two readings are never equal and each is 1 ms or more
          // after the last.
          t += std::chrono::milliseconds(1);
          return t;
        },
        [this](std::chrono::seconds d) {
          sleeps.push_back(d);
          t += d;
        },
        [this] { return lockPid; },
        [this](pid_t) { return pidLooks++ < pidAliveChecks; },
    };
  }
};

class ServiceTest : public ::testing::Test {
 protected:
  // An absent halvet goes with the flag set to true, as the constructor asks. The service shares
  // the fixture's mocks and clock, so a test may change time_ after this call and the service will
  // see it.
  Service Opensource() {
    return Service(runner_, std::nullopt, client_, "web01.acme.example", "pp.acme.example", true,
                   time_.platform());
  }
  bool Logged(const std::string& s) const { return HasRecord(log_.Text(), s); }

  // Strict, so a command without an expectation fails the test; a test that sets none also claims
  // that nothing was run.
  StrictMock<MockRunner> runner_;
  StrictMock<api::MockVelmoraClient> client_;
  FakeTime time_;
  LogCapture log_;
};

TEST(NewServiceTest, OpensourceHasNoHalvet) {
  StrictMock<MockRunner> runner;
  StrictMock<api::MockVelmoraClient> client;
  config::Config cfg;
  cfg.Certname = "web01.acme.example";
  cfg.OpenvoxServer = "pp.acme.example";
  cfg.Opensource = true;
  // No platform is passed, so the real one is filled in; nothing in this test touches the lock or
  // the clock.
  Service s = NewService(client, runner, cfg);
  EXPECT_FALSE(s.HasHalvet());
  EXPECT_TRUE(s.Opensource());
  EXPECT_EQ(s.CertName(), "web01.acme.example");
  EXPECT_EQ(s.OpenvoxServer(), "pp.acme.example");

  // RunLogged never reaches halvet: the runner runs the line.
  EXPECT_CALL(runner, Run("echo hello")).WillOnce(Return(Ok()));
  EXPECT_FALSE(s.RunLogged("echo hello"));
}

TEST(NewServiceTest, NormalModeHasHalvet) {
  StrictMock<MockRunner> runner;
  StrictMock<api::MockVelmoraClient> client;
  config::Config cfg;
  cfg.Certname = "web01.acme.example";
  // cfg.Opensource is left at its default, which the checks below show to be false.
  Service s = NewService(client, runner, cfg);
  EXPECT_TRUE(s.HasHalvet());
  EXPECT_FALSE(s.Opensource());
}

TEST_F(ServiceTest, RunLoggedOpensourceReturnsTheRunError) {
  Service s = Opensource();
  // BareExit is a status without a run error, and the run error is all that RunLogged returns.
  EXPECT_CALL(runner_, Run("echo a")).WillOnce(Return(BareExit(3)));
  EXPECT_FALSE(s.RunLogged("echo a"));  // the exit code alone is not looked at
  EXPECT_CALL(runner_, Run("echo b")).WillOnce(Return(NotStarted("fork/exec /bin/echo: no")));
  util::Error err = s.RunLogged("echo b");
  ASSERT_TRUE(err);
  // The text carries no prefix: the runner's error is passed on unwrapped.
  EXPECT_EQ(err.Text(), "fork/exec /bin/echo: no");
}

TEST_F(ServiceTest, EnableAgent) {
  Service s = Opensource();
  // The four results are used up in this order, one per call: success, a signal, a non-zero status
  // with a run error, and the same status without one. The last two reach different branches,
  // hence the different texts for exit 1 below.
  EXPECT_CALL(runner_, Quiet("puppet agent --enable"))
      .WillOnce(Return(Ok()))
      .WillOnce(Return(Signalled(SIGKILL)))
      .WillOnce(Return(Exited(1)))
      .WillOnce(Return(BareExit(1)));

  EXPECT_FALSE(s.EnableAgent());
  EXPECT_TRUE(Logged("level=INFO msg=\"successfully enabled puppet\""));
  log_.Clear();

  util::Error err = s.EnableAgent();
  EXPECT_EQ(err.Text(), "failed to enable puppet agent: signal: killed");
  // The wrapped error stays reachable as the cause, not just as part of the text.
  EXPECT_EQ(err.Cause().Text(), "signal: killed");
  EXPECT_EQ(s.EnableAgent().Text(), "failed to enable puppet agent: exit status 1");
  EXPECT_EQ(s.EnableAgent().Text(), "puppet agent enable exited with non-zero status");
  EXPECT_EQ(log_.Text(), "");  // failures are the caller's to log
}

TEST_F(ServiceTest, DisableAgent) {
  Service s = Opensource();
  // The mock matches the whole line, so the single quotes around the reason are checked too.
  const std::string line = "puppet agent --disable 'puppet has been disabled by the system-update'";
  EXPECT_CALL(runner_, Quiet(line))
      .WillOnce(Return(Ok()))
      .WillOnce(Return(NotStarted("fork/exec puppet: not found")))
      .WillOnce(Return(BareExit(2)));

  EXPECT_FALSE(s.DisableAgent("puppet has been disabled by the system-update"));
  EXPECT_TRUE(Logged("level=INFO msg=\"successfully disabled puppet\""));
  log_.Clear();
  EXPECT_EQ(s.DisableAgent("puppet has been disabled by the system-update").Text(),
            "failed to disable puppet agent: fork/exec puppet: not found");
  EXPECT_EQ(s.DisableAgent("puppet has been disabled by the system-update").Text(),
            "puppet agent disable exited with non-zero status");
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(ServiceTest, RunAgentCommandLines) {
  Service s = Opensource();
  EXPECT_CALL(runner_, Run("puppet agent -t --noop --detailed-exitcodes")).WillOnce(Return(Ok()));
  EXPECT_CALL(runner_, Run("puppet agent -t --noop --detailed-exitcodes --environment master"))
      .WillOnce(Return(Ok()));
  // A single quote cannot stand inside single quotes, so the name is closed, given an escaped
  // quote and opened again: my env's becomes 'my env'\''s'. The plain name "master" above stays
  // unquoted.
  EXPECT_CALL(runner_,
              Run("puppet agent -t --no-noop --detailed-exitcodes --environment 'my env'\\''s'"))
      .WillOnce(Return(Ok()));
  EXPECT_EQ(s.RunAgent(false, "noop", ""), 0);
  EXPECT_EQ(s.RunAgent(false, "noop", "master"), 0);
  EXPECT_EQ(s.RunAgent(false, "no-noop", "my env's"), 0);
  EXPECT_TRUE(Logged("level=INFO msg=\"running puppet agent\" mode=noop"));
  EXPECT_TRUE(Logged("level=INFO msg=\"running puppet agent\" mode=no-noop"));
}

TEST_F(ServiceTest, RunAgentRemoteLoggedInOpensourceModeUsesTheRunner) {
  Service s = Opensource();
  EXPECT_CALL(runner_, Run("puppet agent -t --noop --detailed-exitcodes"))
      .WillOnce(Return(Exited(4)));
  // The open-source mode overrides the request for remote logging, so the agent's own 4 comes back
  // and not the 1 of the remote path.
  EXPECT_EQ(s.RunAgent(true, "noop", ""), 4);
}

struct LocalCase {
  std::string name;
  shell::Result result;
  std::int64_t want;
  // Whether the run must leave a "stdout error" record, which takes both a run error and a code
  // that is no success.
  bool stdoutError;
  // Makes a failure message show the case's name instead of the raw bytes of the struct.
  friend void PrintTo(const LocalCase& c, std::ostream* os) { *os << c.name; }
};

class RunAgentLocal : public ServiceTest, public ::testing::WithParamInterface<LocalCase> {};

TEST_P(RunAgentLocal, ExitCodes) {
  ScopedEnv id("ID", "debian");
  Service s = Opensource();
  const LocalCase& c = GetParam();
  EXPECT_CALL(runner_, Run("puppet agent -t --noop --detailed-exitcodes"))
      .WillOnce(Return(c.result));
  EXPECT_EQ(s.RunAgent(false, "noop", ""), c.want);
  if (c.stdoutError) {
    EXPECT_TRUE(Logged("level=ERROR msg=\"stdout error\" error=\"" + c.result.Err.Text() + "\""))
        << log_.Text();
  } else {
    EXPECT_FALSE(Logged("stdout error")) << log_.Text();
  }
}

// A signal and a failed start differ on purpose: the first has an end to report, -1, while the
// second has none and falls back to 1. The name field becomes part of the test's name, so it must
// be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunAgentLocal,
    ::testing::Values(
        LocalCase{"Unchanged", Ok(), 0, false}, LocalCase{"Changed", Exited(2), 2, false},
        LocalCase{"ChangedWithFailures", Exited(6), 6, false},
        LocalCase{"SomeFailed", Exited(4), 4, true}, LocalCase{"Failed", Exited(1), 1, true},
        // Mended: the runner reports 0 for these, which would
        // pass for success.
        LocalCase{"StartFailure", NotStarted("fork/exec puppet: no such file"), 1, true},
        LocalCase{"Signal", Signalled(SIGTERM), -1, true},
        // An exit code without a run error is returned as it is.
        LocalCase{"BareCode", BareExit(4), 4, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(ServiceTest, IsAgentRunningWithLockRunsNothing) {
  Service s = Opensource();
  // The single check finds the lock. No runner call is expected, so an echo here would fail the
  // test.
  time_.runningChecks = 1;
  EXPECT_TRUE(s.IsAgentRunning());
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(ServiceTest, IsAgentRunningWithoutLockEchoesOnce) {
  // This capture takes debug records and is matched as JSON, so the checks below look for quoted
  // keys instead of level=.
  LogCapture debugLog(true);
  Service s = Opensource();
  time_.runningChecks = 0;
  // The echo itself fails here, which must not change the answer.
  EXPECT_CALL(runner_, Run("echo lock file not found")).WillOnce(Return(NotStarted("ignored")));
  EXPECT_FALSE(s.IsAgentRunning());
  EXPECT_THAT(debugLog.Text(), HasSubstr("\"level\":\"DEBUG\""));
  EXPECT_THAT(debugLog.Text(), HasSubstr("\"msg\":\"puppet lock file not found\""));
}

TEST_F(ServiceTest, IsAgentRunningLookUpFails) {
  LogCapture debugLog(true);
  Service s = Opensource();
  time_.runningChecks = 0;
  // Any error but ENOENT takes the other branch, with its own echo and the errno's text in the
  // debug record.
  time_.lockErrno = EACCES;
  EXPECT_CALL(runner_, Run("echo error checking lock file")).WillOnce(Return(Ok()));
  EXPECT_FALSE(s.IsAgentRunning());
  EXPECT_THAT(debugLog.Text(), HasSubstr("\"msg\":\"error checking lock file\""));
  EXPECT_THAT(debugLog.Text(), HasSubstr("\"error\":\"stat /opt/puppetlabs/puppet/cache/state/"
                                         "agent_catalog_run.lock: permission denied\""));
}

TEST_F(ServiceTest, WaitForAgentZeroSecondsChecksOnceWithoutSleeping) {
  Service s = Opensource();
  // The first reading, 1 ms, is also the deadline. The second, taken after the one check, is 2 ms
  // and already past it, so the wait ends before any sleep.
  s.WaitForAgent(0);
  EXPECT_EQ(time_.checks, 1);
  EXPECT_TRUE(time_.sleeps.empty());
  EXPECT_TRUE(Logged("level=WARN msg=\"puppet still running, aborting wait\""));
}

TEST_F(ServiceTest, WaitForAgentEndsWhenTheRunEnds) {
  Service s = Opensource();
  time_.runningChecks = 3;
  EXPECT_CALL(runner_, Run("echo lock file not found")).WillOnce(Return(Ok()));
  s.WaitForAgent(600);
  // Three checks find the lock, each followed by a 5 s sleep, and the fourth finds it gone.
  EXPECT_EQ(time_.checks, 4);
  EXPECT_EQ(time_.sleeps, std::vector<std::chrono::seconds>(3, std::chrono::seconds(5)));
  EXPECT_FALSE(Logged("aborting wait"));
}

TEST_F(ServiceTest, WaitForAgentGivesUpAtTheFirstCheckAfterTheDeadline) {
  Service s = Opensource();
  // The deadline is 600.001 s, as the first reading is 1 ms. After check 120 the clock reads
  // 595.121 s, so there is one more sleep; after check 121 it reads 600.122 s and the wait gives
  // up.
  s.WaitForAgent(600);
  // Checks at 0, 5, ..., 600 s (plus the clock's own millisecond steps): the
  // one at 600 s is past the deadline.
  EXPECT_EQ(time_.checks, 121);
  EXPECT_EQ(time_.sleeps.size(), 120u);
  EXPECT_TRUE(Logged("level=WARN msg=\"puppet still running, aborting wait\""));
}

// A lock left by an agent that died names a pid of no process: the wait
// ends at that check. A live pid, or none readable, is waited for.
TEST_F(ServiceTest, WaitForAgentWithARunLockLeftBehind) {
  struct Case {
    const char* name;
    std::optional<pid_t> pid;
    int aliveLooks;  // looks at which the pid's process still exists
    int checks;      // looks at the lock in all
    bool stale;
  };
  // In the second row, looks one to three find the process alive and the fourth does not, so the
  // wait ends at the fourth check of the lock. In the last row no pid is there to look up, so the
  // count of 0 is never used and the wait runs its full 121 checks.
  const Case cases[] = {
      {"dead pid", 4711, 0, 1, true},
      {"pid that dies during the wait", 4711, 3, 4, true},
      {"live pid", 4711, 1 << 30, 121, false},
      {"no readable pid", std::nullopt, 0, 121, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the clock and the counters, which would otherwise carry over from the row before; the
    // log is cleared for the same reason.
    time_ = FakeTime{};
    time_.lockPid = c.pid;
    time_.pidAliveChecks = c.aliveLooks;
    log_.Clear();
    Service s = Opensource();
    s.WaitForAgent(600);
    EXPECT_EQ(time_.checks, c.checks);
    EXPECT_EQ(Logged("level=INFO msg=\"the agent's run lock is stale\" pid=4711"), c.stale);
    // Each wait here ends in exactly one way, so the warning must be missing whenever the lock was
    // stale.
    EXPECT_EQ(Logged("puppet still running, aborting wait"), !c.stale);
  }
}

TEST(RunLockPidTest, OnlyAPidAloneCounts) {
  struct Case {
    const char* text;
    std::optional<pid_t> pid;
  };
  // Only line ends after the number are dropped, so a leading space or a sign refuses the whole
  // text. The last row has ten digits, one more than the parser takes.
  const Case cases[] = {
      {"4711", 4711},       {"4711\n", 4711},  {"4711\r\n", 4711}, {"", std::nullopt},
      {"\n", std::nullopt}, {"0", std::nullopt}, {"-4711", std::nullopt},
      {" 4711", std::nullopt}, {"47 11", std::nullopt}, {"4711x", std::nullopt},
      {"1234567890", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(ParseRunLockPid(c.text), c.pid);
  }
}

TEST(ProcessExistsTest, LiveAndReapedProcesses) {
  EXPECT_TRUE(ProcessExists(::getpid()));
  // Without the right to signal it, kill() fails with EPERM; as root it succeeds. Both count as
  // existing.
  EXPECT_TRUE(ProcessExists(1));  // not ours to signal, but there
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child at once, without running the exit handlers or flushing the buffers it
  // inherited from the test program.
  if (child == 0) ::_exit(0);
  int status = 0;
  // The child must be reaped before the check: as a zombie it would still be found by kill().
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(ProcessExists(child));
}

TEST(EnableAgentTest, TheCommandGivenIsUsed) {
  StrictMock<MockRunner> runner;
  // The path is used as given, in place of the bare "puppet" that Service::EnableAgent passes.
  EXPECT_CALL(runner, Quiet("/opt/puppetlabs/bin/puppet agent --enable"))
      .WillOnce(Return(Ok()))
      .WillOnce(Return(BareExit(1)));
  EXPECT_FALSE(EnableAgent(runner, "/opt/puppetlabs/bin/puppet"));
  EXPECT_EQ(EnableAgent(runner, "/opt/puppetlabs/bin/puppet").Text(),
            "puppet agent enable exited with non-zero status");
}

// ---------------------------------------------------------------------------
// The remote-logged path through the real halvet, streaming to an address
// where nothing listens: the lines are dropped and the command runs under
// /bin/bash -c all the same.

class RemoteLogged : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("puppet_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // A stand-in agent: records its arguments, one a line, and exits with
    // FAKE_PUPPET_EXIT.
    std::ofstream(dir_ / "puppet")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (dir_ / "args").string()
        << "\"\nexit ${FAKE_PUPPET_EXIT:-0}\n";
    // The script needs the execute bit to be run by name.
    std::filesystem::permissions(dir_ / "puppet", std::filesystem::perms::owner_all);
    // Put in front so that the script is found before any installed puppet; the rest of PATH stays
    // so that other commands still resolve.
    path_.emplace("PATH", dir_.string() + ":" + std::getenv("PATH"));
  }
  void TearDown() override {
    // Ends the PATH override before the directory it names is deleted.
    path_.reset();
    // dir_ is still empty if SetUp failed before setting it.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  Service Normal() {
    return Service(runner_, halvet::Halvet(client_, "127.0.0.1:1"), client_, "web01.acme.example",
                   "", false, time_.platform());
  }
  // One argument per line, so a name split at its space would show up as two lines. Empty if the
  // script never ran.
  std::string Args() const {
    std::ifstream in(dir_ / "args");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  StrictMock<MockRunner> runner_;  // the runner is never used on this path
  // Nice, so calls that halvet makes to the client without an expectation pass quietly.
  NiceMock<api::MockVelmoraClient> client_;
  FakeTime time_;
  LogCapture log_;
  std::filesystem::path dir_;
  std::optional<ScopedEnv> path_;
};

TEST_F(RemoteLogged, RunLoggedReturnsTheCommandsResult) {
  Service s = Normal();
  EXPECT_FALSE(s.RunLogged("true"));
  // Set only after the successful command, so the one notification counted belongs to the failing
  // command.
  EXPECT_CALL(client_, NotifyInstallScriptFailure(_)).Times(1);
  util::Error err = s.RunLogged("exit 3");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("exit status 3"));
}

TEST_F(RemoteLogged, RunAgentReturnsZeroOrOne) {
  ScopedEnv id("ID", "debian");
  Service s = Normal();
  {
    ScopedEnv code("FAKE_PUPPET_EXIT", "2");
    // The script exits with 2, which counts as a success and comes back as 0, not as the raw
    // status.
    EXPECT_EQ(s.RunAgent(true, "noop", "my env's"), 0);
    // The quoted environment name has been through a real shell here and arrives as one argument,
    // with its space and quote intact.
    EXPECT_EQ(Args(), "agent\n-t\n--noop\n--detailed-exitcodes\n--environment\nmy env's\n");
  }
  {
    ScopedEnv code("FAKE_PUPPET_EXIT", "4");
    // The script's 4 is a failure, and this path reports every failure as 1.
    EXPECT_EQ(s.RunAgent(true, "no-noop", ""), 1);
    EXPECT_TRUE(HasRecord(log_.Text(), "level=ERROR msg=\"remote-logged puppet run failed\""))
        << log_.Text();
  }
}

TEST_F(RemoteLogged, IsAgentRunningEchoesThroughHalvet) {
  Service s = Normal();
  time_.runningChecks = 0;
  EXPECT_FALSE(s.IsAgentRunning());  // StrictMock runner: nothing ran through it
}

}  // namespace
}  // namespace puppet

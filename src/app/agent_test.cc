/*
 * Checks how a configured server value becomes a host, a port and part of a command line, and how
 * the exit status of that command becomes an error and a log record. No Puppet process starts: a
 * mock runner takes the finished command string and returns a result picked by the test. Both
 * runOpenvoxAgent and applyOpenvox end in runPuppet, so their tests return statuses it accepts,
 * and its own table covers failures and signals. The apply tests need a real directory tree,
 * because applyOpenvox looks for the manifest on disk before it runs anything.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/runopenvox.h"
#include "app/urls.h"
#include "logger/log_capture.h"
#include "shell/mock_runner.h"
#include "logger/logger.h"
#include "shell/split.h"

namespace app {
namespace {

using ::testing::_;
using ::testing::Return;
using logger::LogCapture;
using shell::testing::Exited;
using shell::testing::MockRunner;
using shell::testing::NotStarted;
using shell::testing::Signalled;

// An empty result stands for anything that does not parse as a URL with a host. A bare
// "puppet.acme.example" gives "" because it has neither a scheme nor a leading "//", and a port
// that is not a number spoils the whole URL rather than just the port.
TEST(ExtractHostname, Table) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://puppet.acme.example:8140/path?q=1#f", "puppet.acme.example"},
      {"https://user:pw@prom.acme.example/", "prom.acme.example"},
      {"http://[2001:db8::1]:9090/", "2001:db8::1"},
      {"https://host:/", "host"},
      {"https://host:abc/", ""},
      {"//host.example/x", "host.example"},
      {"puppet.acme.example", ""},
      {"puppet.acme.example:8140", ""},
      {"", ""},
      {":8140", ""},
      {"https://ho%4/", ""},
      // Escapes only for bytes of multi-byte characters and for "%" itself.
      {"https://b%C3%BCcher.example/", "b\xC3\xBC" "cher.example"},
      {"https://a%25b/", "a%b"},
      {"https://ho%41st/", ""},
      {"https://pp%00evil.test/", ""},
      {"https://pp%0aevil.test/", ""},
      {"https://pp%27evil.test/", ""},
      {"https://pp%7fevil.test/", ""},
      {"https://bad host/", ""},
      {"https://host\n/", ""},
      {"mailto:x@y", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractHostname(c.in), c.want) << c.in;
}

TEST(SplitPuppetServer, Table) {
  struct {
    const char* in;
    const char* host;
    const char* port;
    const char* record;
  } cases[] = {
      {"pp.example", "pp.example", "", "pp.example"},
      {"pp.example:8141", "pp.example", "8141", "pp.example:8141"},
      {"pp.example:", "pp.example", "", "pp.example:"},
      {"https://pp.example", "pp.example", "", "pp.example"},
      {"https://pp.example:8141/x?y", "pp.example", "8141", "pp.example:8141"},
      {"https://u:pw@pp.example:8140", "pp.example", "8140", "pp.example"},
      {"https://pp.example:08141", "pp.example", "08141", "pp.example:8141"},
      {"https://[fd00::5]:8141/", "fd00::5", "8141", "[fd00::5]:8141"},
      {"https://[fd00::5]/", "fd00::5", "", "fd00::5"},
      {"[fd00::5]:8141", "fd00::5", "8141", "[fd00::5]:8141"},
      {"[fd00::5]", "fd00::5", "", "[fd00::5]"},
      {"fd00::5", "fd00::5", "", "fd00::5"},
      {"::1", "::1", "", "::1"},
      // Not a port: the value stays whole, as the agent would be given it.
      {"pp.example:http", "pp.example:http", "", "pp.example:http"},
      {"[fd00::5]x", "[fd00::5]x", "", "[fd00::5]x"},
      {":8141", ":8141", "", ":8141"},
  };
  for (const auto& c : cases) {
    puppetServerAddress a = splitPuppetServer(c.in);
    EXPECT_EQ(a.host, c.host) << c.in;
    EXPECT_EQ(a.port, c.port) << c.in;
    EXPECT_EQ(puppetServerForRecord(c.in), c.record) << c.in;
  }
}

// Compares whole command lines, so a change in option order fails as well. For "pp.example:08140"
// the split yields port "08140", dropping the zero makes it the default 8140, and no --serverport
// appears.
TEST(AgentCommandLine, BuiltInFixedOrderAndQuoted) {
  struct {
    const char* what;
    std::string environment, tags, server;
    bool enforce;
    std::string want;
  } cases[] = {
      {"bare", "", "", "", false, "/opt/puppetlabs/bin/puppet agent -t --noop"},
      {"all options", "production", "nginx,ssh", "https://puppet.acme.example:8140/x", true,
       "/opt/puppetlabs/bin/puppet agent -t --no-noop --detailed-exitcodes --environment "
       "production --server puppet.acme.example --tags nginx,ssh"},
      // The agent refuses a port in --server: it goes to --serverport,
      // unless it is the default.
      {"host with default port", "", "", "puppet.acme.example:8140", false,
       "/opt/puppetlabs/bin/puppet agent -t --noop --server puppet.acme.example"},
      {"host and port", "", "", "puppet.acme.example:8141", false,
       "/opt/puppetlabs/bin/puppet agent -t --noop --server puppet.acme.example --serverport 8141"},
      {"url with port", "production", "", "https://pp.example:8141/", true,
       "/opt/puppetlabs/bin/puppet agent -t --no-noop --detailed-exitcodes --environment "
       "production --server pp.example --serverport 8141"},
      {"port with leading zeros", "", "", "pp.example:08140", false,
       "/opt/puppetlabs/bin/puppet agent -t --noop --server pp.example"},
      {"ipv6 url with port", "", "", "https://[2001:db8::1]:8141", false,
       "/opt/puppetlabs/bin/puppet agent -t --noop --server 2001:db8::1 --serverport 8141"},
      {"ipv6 in brackets with port", "", "", "[::1]:8141", false,
       "/opt/puppetlabs/bin/puppet agent -t --noop --server ::1 --serverport 8141"},
      {"bare ipv6", "", "", "::1", false,
       "/opt/puppetlabs/bin/puppet agent -t --noop --server ::1"},
      {"hostile environment", "a b$(touch /tmp/x);`id`|'q'", "", "", false,
       "/opt/puppetlabs/bin/puppet agent -t --noop --environment 'a b$(touch "
       "/tmp/x);`id`|'\\''q'\\'''"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    MockRunner runner;
    std::string got;
    // WillOnce demands exactly one run per case, checked when the runner goes out of scope at the
    // end of the iteration. Exit status 0 keeps runPuppet from returning an error.
    EXPECT_CALL(runner, Run(_)).WillOnce([&](const std::string& cmd) {
      got = cmd;
      return Exited(0);
    });
    config::Config cfg;
    cfg.OpenvoxServer = c.server;
    EXPECT_FALSE(runOpenvoxAgent(runner, c.environment, c.tags, c.enforce, cfg)) << c.what;
    EXPECT_EQ(got, c.want) << c.what;
    // Whatever the value, the splitter gives it back as one argument.
    if (!c.environment.empty()) {
      // Splitting undoes the quoting, so this holds whatever quoting style is used: the spaces,
      // "$(", backquotes and single quotes of the hostile value must all come back inside one
      // word.
      auto words = shell::Split(got);
      ASSERT_TRUE(words) << c.what;
      auto at = std::find(words->begin(), words->end(), "--environment");
      ASSERT_NE(at, words->end());
      EXPECT_EQ(*(at + 1), c.environment) << c.what;
    }
  }
}

// Status 1 and the two results without an exit status return an error; 4 and 6 only log a warning,
// and 2 passes like 0 even though it is not zero.
TEST(RunPuppet, OutcomeByExitStatus) {
  struct {
    shell::Result result;
    bool error;
    // Text that must occur somewhere in the captured log. The source entry stops at the colon, so
    // it does not depend on the line the warning is logged from.
    const char* record;
  } cases[] = {
      {Exited(0), false, "msg=\"completed the puppet command execution\""},
      {Exited(2), false, "msg=\"completed the puppet command execution\""},
      {Exited(4), false, "level=WARN source=src/app/agent.cc:"},
      {Exited(6), false, "msg=\"puppet run succeeded, but with failures\" status=\"exit status 6\""},
      {Exited(1), true, "msg=\"puppet command execution failed\" status=\"exit status 1\""},
      {Signalled(SIGKILL), true, "msg=\"puppet command execution failed\" status=\"signal: killed\""},
      {NotStarted("fork/exec /opt/puppetlabs/bin/puppet: no such file or directory"), true,
       "msg=\"puppet command execution failed\""},
  };
  for (const auto& c : cases) {
    LogCapture log;
    MockRunner runner;
    EXPECT_CALL(runner, Run("cmd")).WillOnce(Return(c.result));
    util::Error err = runPuppet(runner, "cmd");
    EXPECT_EQ(static_cast<bool>(err), c.error) << c.result.Err.Text();
    if (c.error) {
      EXPECT_EQ(err.Text(), c.result.Err.Text());
    }
    EXPECT_NE(log.Text().find(c.record), std::string::npos) << log.Text();
    // The completion message must appear exactly when no error is returned; statuses 4 and 6
    // therefore log both the warning and the completion.
    EXPECT_EQ(log.Text().find("completed the puppet command") != std::string::npos, !c.error)
        << log.Text();
  }
}

// Gives each test its own temporary root with one environment, "master", that has a site.pp.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X's in place; root_ then holds its own copy of
    // the path.
    char tmpl[] = "/tmp/apply_test.XXXXXX";
    root_ = mkdtemp(tmpl);
    std::filesystem::create_directories(root_ + "/envs/master/manifests");
    // The temporary stream is closed at the end of the statement. Only the file's existence
    // matters, as the mock never reads the manifest.
    std::ofstream(root_ + "/envs/master/manifests/site.pp") << "notify { 'x': }\n";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(ApplyTest, CommandLine) {
  LogCapture log;
  MockRunner runner;
  std::string got;
  // Both calls below share this runner, and got holds the latest command.
  EXPECT_CALL(runner, Run(_)).WillRepeatedly([&](const std::string& cmd) {
    got = cmd;
    return Exited(2);
  });
  // The trailing slash stays in --environmentpath, but the manifest path is cleaned, so
  // "/envs//master" becomes "/envs/master".
  EXPECT_FALSE(applyOpenvox(runner, false, root_ + "/envs/", "master", "/opt/h.yaml"));
  EXPECT_EQ(got, "/opt/puppetlabs/bin/puppet apply --detailed-exitcodes --environmentpath " + root_ +
                     "/envs/ --environment master --hiera_config /opt/h.yaml --noop " + root_ +
                     "/envs/master/manifests/site.pp");
  EXPECT_NE(log.Text().find("msg=\"executing the puppet apply command\" enforce=false "
                            "environment=master"),
            std::string::npos);
  // Enforcing simply leaves out --noop, where the agent command would say --no-noop, and an empty
  // Hiera path drops --hiera_config.
  EXPECT_FALSE(applyOpenvox(runner, true, root_ + "/envs", "master", ""));
  EXPECT_EQ(got, "/opt/puppetlabs/bin/puppet apply --detailed-exitcodes --environmentpath " + root_ +
                     "/envs --environment master " + root_ + "/envs/master/manifests/site.pp");
}

TEST_F(ApplyTest, MissingManifestRunsNothing) {
  // Names holding "%w" are data: the message keeps them as written.
  for (const char* environment : {"testing", "te%wst", "%w"}) {
    LogCapture log;
    MockRunner runner;
    EXPECT_CALL(runner, Run(_)).Times(0);
    std::string manifest = root_ + "/envs/" + environment + "/manifests/site.pp";
    util::Error err = applyOpenvox(runner, false, root_ + "/envs", environment, "");
    // Stops here without an error, since the checks below read its text and cause.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "site.pp not found at " + manifest + ", is the control-repo cloned: stat " +
                              manifest + ": no such file or directory");
    EXPECT_EQ(err.Cause().Text(), "stat " + manifest + ": no such file or directory");
    // The manifest check comes before the log record, so a missing file must not leave a trace of
    // a run that never began.
    EXPECT_EQ(log.Text().find("executing the puppet apply command"), std::string::npos);
  }
}

}  // namespace
}  // namespace app

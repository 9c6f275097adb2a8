/*
 * Checks the workflow behind runOpenvoxWith with its surroundings replaced: commands, API,
 * connectivity check, metrics writer, report time and agent lock are answered by mocks or fixture
 * fields. A test sets those answers, states the expected calls, starts a run and then reads the
 * captured log and metrics text. The mocks are strict, so a call no test expected fails it; that
 * is how skipped steps are proved. Probe keeps static state across tests and SetUp resets it.
 * Table-driven tests reuse one fixture, so they clear the leftovers of the previous row
 * themselves.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "api/mock_velmora_client.h"
#include "app/agentstate.h"
#include "app/runopenvox.h"
#include "app/urls.h"
#include "logger/log_capture.h"
#include "shell/mock_runner.h"
#include "buildinfo.h"
#include "logger/logger.h"

namespace app {
namespace {

using ::testing::_;
using ::testing::InSequence;
using ::testing::Return;
using logger::LogCapture;
using shell::testing::Exited;
using shell::testing::MockRunner;
using shell::testing::NotStarted;
using ::testing::StrictMock;

// Builds a settings reply for customer "acme", the part after the dot in the fixture's certname
// web01.acme. An empty string stands for a URL the customer has not configured, which leaves the
// default host in use.
api::CustomerSettings Settings(std::string prom, std::string puppet) {
  api::CustomerSettings s;
  s.CustomerID = "acme";
  s.Tarnwick = api::TarnwickSettings{std::move(prom), std::move(puppet)};
  return s;
}

// The connectivity check as seen by the workflow.
struct Probe {
  // Three answers are possible: true, false for hosts that do not respond, and an error when the
  // check itself could not be made. The workflow records the last two differently.
  static inline util::Expected<bool> answer = true;
  static inline std::vector<std::pair<std::string, std::string>> calls;
  static util::Expected<bool> Check(std::string_view metrics, std::string_view puppet) {
    // The views are copied into strings, because the text they point to may be gone when a test
    // reads the calls after the run.
    calls.emplace_back(metrics, puppet);
    return answer;
  }
};

// Holds what one run reads and writes. The lambdas in Run capture the fixture, not values, so a
// test can change a field between runs, or even from inside a mock action, and the next read sees
// it.
class Workflow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Log records go to log_, where Logged and Recorded search them.
    logger::InitLogger(&log_, false);
    Probe::answer = true;
    Probe::calls.clear();
    cfg_.Certname = "web01.acme";
  }
  // The logger is pointed away from log_ before the fixture is destroyed; otherwise it would keep
  // a pointer to a dead stream.
  void TearDown() override { logger::InitLogger(nullptr, false); }
  void Run(const RunOpenvoxOptions& opts) {
    RunOpenvoxDeps deps{runner_, client_, &Probe::Check};
    // Each write is appended instead of replacing the last, so a run that writes the metrics
    // twice, or not at all, shows up in the size.
    deps.writeMetrics = [this](const std::string& text) { metrics_.push_back(text); };
    deps.lastReportTime = [this] { return reportTime_; };
    deps.readAgentDisable = [this] { return disableLock_; };
    deps.lockRunShared = [this]() -> util::Expected<util::FileLock> {
      // Counted before the answer is chosen, so a request that is refused as busy counts as well.
      ++sharedLocks_;
      // The cause ErrLocked marks the lock as held by somebody else, as opposed to a lock that
      // could not be taken for another reason.
      if (updateRunning_) return util::Fail(util::Error::WithCause("lock x: busy", util::ErrLocked));
      return util::FileLock();
    };
    runOpenvoxWith(deps, cfg_, opts);
  }
  // The one metrics file the run wrote has this line.
  bool MetricsHave(const std::string& line) const {
    // The newline pins the end of the line: "agent_exit_status 2" does not match a line ending in
    // 25. The start is not pinned, so a tail of a line matches too.
    return metrics_.size() == 1 && metrics_[0].find(line + "\n") != std::string::npos;
  }
  // Finds the outcome label whose sample is 1. With lines for outcome="failed"} 0 and
  // outcome="success"} 1, the first fails the comparison, the search moves on, and "success" is
  // returned. When there is not exactly one metrics text, or no sample is 1, it returns a phrase
  // that equals no outcome, so the failed assertion explains itself.
  std::string Outcome() const {
    const std::string key = "tarnwick_run_openvox_last_run_outcome{outcome=\"";
    if (metrics_.size() != 1) return "written " + std::to_string(metrics_.size()) + " times";
    for (std::size_t at = metrics_[0].find(key); at != std::string::npos;
         at = metrics_[0].find(key, at + 1)) {
      std::size_t end = metrics_[0].find('"', at + key.size());
      // The five characters are the closing quote, the brace, a space, the digit 1 and the
      // newline, so a value such as 10 is not taken for 1.
      if (metrics_[0].compare(end, 5, "\"} 1\n") == 0) {
        return metrics_[0].substr(at + key.size(), end - at - key.size());
      }
    }
    return "none at 1";
  }
  // Searches the whole log as one text, whichever record the match is in. An empty string is found
  // in any log.
  bool Logged(const std::string& s) const { return log_.str().find(s) != std::string::npos; }
  // A record "level=L ... msg=..." whose message and attributes start with
  // `rest` ("msg=...").
  bool Recorded(const std::string& level, const std::string& rest) const {
    // Goes line by line so that level and message must belong to the same record. The space after
    // the level and the one before `rest` keep either from matching inside a longer word.
    std::istringstream in(log_.str());
    for (std::string line; std::getline(in, line);) {
      if (line.find("level=" + level + " ") != std::string::npos &&
          line.find(" " + rest) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  std::ostringstream log_;
  // Strict mocks turn any call without an expectation into a failure. Tests rely on this to show
  // that no command was run or no API request was made.
  StrictMock<MockRunner> runner_;
  StrictMock<api::MockVelmoraClient> client_;
  config::Config cfg_;
  std::vector<std::string> metrics_;
  // As the agent writes it after a run of its own.
  std::optional<std::string> reportTime_ = "2999-01-01T00:00:00.000000000+00:00";
  agentDisableLock disableLock_;  // the agent enabled unless a test says otherwise
  bool updateRunning_ = false;    // a system-update holds the run lock
  int sharedLocks_ = 0;
};

// Before its run, an agent left disabled by a system-update that died is
// enabled, while no system-update runs; every other lock is left alone.
TEST_F(Workflow, AnAgentLeftDisabledByADeadUpdateIsEnabledBeforeTheRun) {
  const std::string enable = "/opt/puppetlabs/bin/puppet agent --enable";
  const std::string healing = "msg=\"the agent was left disabled by an earlier "
                              "system-update that did not finish, enabling it\"";
  // One state of the disable lock and what the run must make of it. An empty `record` means no
  // particular message is looked for.
  struct Case {
    const char* name;
    agentDisableLock lock;
    bool updateRunning;
    bool enableWorks;  // the enable removes the lock
    bool enabled;      // the enable runs
    bool locked;       // the run lock is asked for
    const char* level;
    const char* record;
  };
  const Case cases[] = {
      {"ours", {agentDisable::ByUs}, false, true, true, true, "INFO", "msg=\"successfully enabled puppet\""},
      {"ours, enable without effect", {agentDisable::ByUs}, false, false, true, true,
       "ERROR", "msg=\"the agent is still disabled\""},
      {"ours, update running", {agentDisable::ByUs}, true, true, false, true,
       "INFO", "msg=\"a system-update is running, the agent stays disabled until it ends\""},
      {"operator's", {agentDisable::ByOperator}, false, true, false, false, "", ""},
      {"empty", {agentDisable::Empty}, false, true, false, false,
       "WARN", "msg=\"the agent's disable lock is empty, leaving it to the operator\""},
      {"unreadable", {agentDisable::Unreadable, "read x: not a JSON object"}, false, true, false,
       false,
       "WARN", "msg=\"the agent's disable lock cannot be read, leaving it to the operator\" "
       "error=\"read x: not a JSON object\""},
      {"none", {agentDisable::Enabled}, false, true, false, false, "", ""},
  };
  // Opensource mode keeps the API out of the run, so client_ needs no expectations and the
  // environment is master in each row.
  cfg_.Opensource = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the text is emptied; the logger keeps writing to the same stream object.
    log_.str("");
    metrics_.clear();
    sharedLocks_ = 0;
    disableLock_ = c.lock;
    updateRunning_ = c.updateRunning;
    {
      // The enable must come before the agent run. In rows where `enabled` is false no expectation
      // for it exists, and an attempt to enable fails on the strict mock.
      InSequence seq;
      if (c.enabled) {
        EXPECT_CALL(runner_, Quiet(enable)).WillOnce([&](const std::string&) {
          // The command exits 0 either way, but the lock goes only when enableWorks is set. The
          // row without effect thus shows that the lock is read again after the command and its
          // exit status alone is not believed.
          if (c.enableWorks) disableLock_ = {};
          return Exited(0);
        });
      }
      EXPECT_CALL(runner_, Run("/opt/puppetlabs/bin/puppet agent -t --noop --environment master"))
          .WillOnce(Return(Exited(0)));
    }
    Run({});
    ::testing::Mock::VerifyAndClearExpectations(&runner_);
    // Compared both ways: the healing warning must appear when the enable runs and be absent
    // otherwise, also while an update holds the run lock.
    EXPECT_EQ(Recorded("WARN", healing), c.enabled);
    EXPECT_EQ(sharedLocks_ > 0, c.locked);
    if (*c.record) EXPECT_TRUE(Recorded(c.level, c.record)) << log_.str();
    // The outcome follows the agent's own exit status, so it is success even in the row where the
    // agent stays disabled.
    EXPECT_EQ(Outcome(), "success");
  }
}

// The full agent mode: settings, connectivity check, ping, environment, agent run, report. The
// sequence covers the mocked calls; the check is seen through Probe::calls.
TEST_F(Workflow, AgentModeInOrder) {
  {
    InSequence seq;
    EXPECT_CALL(client_, GetCustomerSettings("acme"))
        .WillOnce(Return(Settings("https://prom.acme.example:9090/", "https://pp.acme.example:8140")));
    EXPECT_CALL(client_, ServerPing()).WillOnce(Return(util::Error()));
    EXPECT_CALL(client_, GetServerEnvironment("web01.acme"))
        .WillOnce(Return(util::Expected<std::string>("production")));
    // Exit status 2 is how puppet reports a run that made changes, so the outcome below is success
    // while the metrics keep the raw 2.
    EXPECT_CALL(runner_, Run("/opt/puppetlabs/bin/puppet agent -t --noop --environment production"))
        .WillOnce(Return(Exited(2)));
    EXPECT_CALL(client_, UpdatePuppetLastRunReport()).WillOnce(Return(util::Error()));
  }
  Run({});
  // An ASSERT, because the next line reads element 0 and must not run on an empty list.
  ASSERT_EQ(Probe::calls.size(), 1u);
  EXPECT_EQ(Probe::calls[0], std::make_pair(std::string("prom.acme.example"),
                                            std::string("pp.acme.example")));
  EXPECT_TRUE(Logged("msg=\"resolved customer URLs\" prometheus=prom.acme.example "
                     "puppet_server=pp.acme.example"));
  EXPECT_TRUE(Logged("msg=\"resolved puppet environment\" environment=production"));
  EXPECT_EQ(Outcome(), "success");
  EXPECT_TRUE(MetricsHave("tarnwick_run_openvox_agent_exit_status 2"));
  EXPECT_TRUE(MetricsHave(
      "tarnwick_run_openvox_last_run_info{mode=\"agent\",run=\"noop\",environment=\"production\"} 1"));
}

// The settings request fails, so the run checks the default hosts, and those do not respond. Ping,
// environment request, agent run and report have no expectation, so reaching one of them fails the
// test.
TEST_F(Workflow, UnreachableHostsAbortBeforePing) {
  Probe::answer = false;
  EXPECT_CALL(client_, GetCustomerSettings("acme")).WillOnce(Return(util::Fail("down")));
  Run({});
  EXPECT_TRUE(Logged("level=ERROR source=src/app/runopenvox.cc:"));
  EXPECT_TRUE(Logged("msg=\"unable to connect to required hosts, aborting\" prometheus=" +
                     std::string(buildinfo::kMetricsHost)));
  EXPECT_EQ(Outcome(), "hosts_unreachable");
  EXPECT_FALSE(MetricsHave("tarnwick_run_openvox_agent_exit_status"));
}

// A server that cannot even open a socket says nothing about the hosts: the
// cause is the record, and the agent does not run.
TEST_F(Workflow, LocalFailureOfTheCheckAbortsWithItsCause) {
  // An error instead of false. The outcome is then "failed" and not "hosts_unreachable", and the
  // message about unreachable hosts must not appear.
  Probe::answer = util::Fail("dial tcp 127.0.0.2:443: socket: too many open files");
  EXPECT_CALL(client_, GetCustomerSettings("acme")).WillOnce(Return(util::Fail("down")));
  Run({});
  EXPECT_TRUE(Logged("level=ERROR source=src/app/runopenvox.cc:"));
  EXPECT_TRUE(Logged("msg=\"unable to check the required hosts, aborting\" "
                     "error=\"dial tcp 127.0.0.2:443: socket: too many open files\"\n"));
  EXPECT_FALSE(Logged("unable to connect to required hosts"));
  EXPECT_EQ(Outcome(), "failed");
}

// The report is sent even though the agent exited with 1. The environment comes from the options,
// so GetServerEnvironment is not expected and a request for it would fail.
TEST_F(Workflow, AgentFailureStillReports) {
  EXPECT_CALL(client_, GetCustomerSettings(_)).WillOnce(Return(Settings("", "")));
  EXPECT_CALL(client_, ServerPing()).WillOnce(Return(util::Error()));
  EXPECT_CALL(client_, UpdatePuppetLastRunReport()).WillOnce(Return(util::Error()));
  EXPECT_CALL(runner_, Run(_)).WillOnce(Return(Exited(1)));
  RunOpenvoxOptions opts;
  opts.Environment = "testing";
  Run(opts);
  EXPECT_TRUE(Logged("msg=\"using the environment given on the command line\" environment=testing"));
  EXPECT_TRUE(Logged("msg=\"unable to run the puppet agent\" error=\"exit status 1\""));
  EXPECT_EQ(Outcome(), "failed");
  EXPECT_TRUE(MetricsHave("tarnwick_run_openvox_agent_exit_status 1"));
}

// A report older than the run (or none) is still sent, with a warning.
TEST_F(Workflow, ReportNotWrittenByThisRun) {
  // `time` is what lastReportTime returns, with nullopt for no report. A time that cannot be
  // parsed gives no warning, since nothing can be said about its age.
  struct Case {
    const char* what;
    bool apply;
    std::optional<std::string> time;
    bool warned;
  } cases[] = {
      {"written by this run", false, "2999-01-01 00:00:00.1 +00:00", false},
      {"an earlier run's", false, "2026-12-15T06:24:17.875356866+00:00", true},
      // The manifest is missing: the agent never ran.
      {"apply that never ran", true, "2026-12-15T06:24:17.875356866+00:00", true},
      {"no report", false, std::nullopt, true},
      {"time not readable", false, "soon", false},
  };
  for (const Case& c : cases) {
    log_.str("");
    metrics_.clear();
    reportTime_ = c.time;
    // A client per row is verified when it goes out of scope at the end of the pass. Run is bound
    // to client_, so the dependencies are put together here by hand.
    StrictMock<api::MockVelmoraClient> client;
    if (!c.apply) EXPECT_CALL(client, GetCustomerSettings(_)).WillOnce(Return(Settings("", "")));
    EXPECT_CALL(client, ServerPing()).WillOnce(Return(util::Error()));
    EXPECT_CALL(client, UpdatePuppetLastRunReport()).WillOnce(Return(util::Error()));
    // Apply mode finds no manifest under the nonexistent path and starts no command, so the runner
    // expects none.
    if (!c.apply) EXPECT_CALL(runner_, Run(_)).WillOnce(Return(Exited(0)));
    RunOpenvoxOptions opts;
    // Naming the environment avoids the request for it and the warnings of its fallback, which
    // would upset the check below that counts any warning from the workflow.
    opts.Environment = "testing";
    opts.Apply = c.apply;
    opts.EnvironmentPath = "/nonexistent/envs";
    RunOpenvoxDeps deps{runner_, client, &Probe::Check};
    deps.writeMetrics = [this](const std::string& text) { metrics_.push_back(text); };
    deps.lastReportTime = [&] { return reportTime_; };
    deps.readAgentDisable = [this] { return disableLock_; };
    deps.lockRunShared = [] { return util::Expected<util::FileLock>(util::FileLock()); };
    runOpenvoxWith(deps, cfg_, opts);
    EXPECT_EQ(Logged("level=WARN source=src/app/runopenvox.cc:"), c.warned) << c.what;
    EXPECT_EQ(Logged("msg=\"the agent wrote no report for this run\""), c.warned)
        << c.what << "\n" << log_.str();
    ::testing::Mock::VerifyAndClearExpectations(&runner_);
  }
}

// Neither the API nor the connectivity check is used: client_ has no expectations and Probe::calls
// stays empty.
TEST_F(Workflow, OpensourceAgentModeTouchesNoApi) {
  cfg_.Opensource = true;
  EXPECT_CALL(runner_, Run("/opt/puppetlabs/bin/puppet agent -t --noop --environment master"))
      .WillOnce(Return(Exited(0)));
  Run({});
  EXPECT_TRUE(Probe::calls.empty());
  EXPECT_TRUE(Logged("msg=\"opensource mode, skipping Velmora API calls\""));
}

// Apply mode asks for no customer settings, checks no hosts and takes master without a request.
// The missing site.pp stops it before any command, yet ping and report still follow.
TEST_F(Workflow, ApplyModeMissingManifestStillReports) {
  {
    InSequence seq;
    EXPECT_CALL(client_, ServerPing()).WillOnce(Return(util::Error()));
    EXPECT_CALL(client_, UpdatePuppetLastRunReport()).WillOnce(Return(util::Error()));
  }
  RunOpenvoxOptions opts;
  opts.Apply = true;
  opts.EnvironmentPath = "/nonexistent/envs";
  Run(opts);
  EXPECT_TRUE(Logged("msg=\"unable to run puppet apply\" error=\"site.pp not found at "
                     "/nonexistent/envs/master/manifests/site.pp"));
  EXPECT_TRUE(Probe::calls.empty());
  EXPECT_EQ(Outcome(), "failed");
  EXPECT_TRUE(MetricsHave(
      "tarnwick_run_openvox_last_run_info{mode=\"apply\",run=\"noop\",environment=\"master\"} 1"));
}

// How the agent ended decides the outcome and the exit status written.
TEST_F(Workflow, OutcomeOfTheAgentRun) {
  cfg_.Opensource = true;
  // Puppet's detailed exit codes combine 2 for changes and 4 for failures, so 6 is both. A killed
  // agent is written as -1, while one that never started has no status to write.
  struct row {
    shell::Result result;
    const char* outcome;
    const char* status;  // "" when none is written
  } rows[] = {
      {Exited(0), "success", "0"},
      {Exited(2), "success", "2"},
      {Exited(4), "success_with_failures", "4"},
      {Exited(6), "success_with_failures", "6"},
      {Exited(1), "failed", "1"},
      {shell::testing::Signalled(SIGKILL), "failed", "-1"},
      {NotStarted("fork/exec /opt/puppetlabs/bin/puppet: no such file or directory"), "failed", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.outcome + std::string(" ") + r.status);
    metrics_.clear();
    // Expectations pile up on the shared runner. gMock tries the newest first, so each run gets
    // its own row's result.
    EXPECT_CALL(runner_, Run(_)).WillOnce(Return(r.result));
    RunOpenvoxOptions opts;
    opts.Enforce = true;
    Run(opts);
    EXPECT_EQ(Outcome(), r.outcome);
    if (*r.status) {
      EXPECT_TRUE(MetricsHave(std::string("tarnwick_run_openvox_agent_exit_status ") + r.status));
    } else {
      // Searching for part of the name shows that the metric is left out altogether, whatever its
      // value.
      EXPECT_EQ(metrics_[0].find("agent_exit_status"), std::string::npos);
    }
    EXPECT_TRUE(MetricsHave(
        "tarnwick_run_openvox_last_run_info{mode=\"agent\",run=\"enforce\",environment=\"master\"} 1"));
  }
}

// Calls the resolver directly. The API first fails and then answers with an empty name; both end
// at master, but with different messages, so the log need not be cleared in between.
TEST_F(Workflow, EnvironmentFallbacks) {
  EXPECT_CALL(client_, GetServerEnvironment("web01.acme"))
      .WillOnce(Return(util::Expected<std::string>(util::Fail("status 500"))))
      .WillOnce(Return(util::Expected<std::string>("")));
  EXPECT_EQ(resolveOpenvoxEnvironment(client_, "web01.acme", "", false), "master");
  EXPECT_TRUE(Logged("level=WARN"));
  EXPECT_TRUE(Logged("msg=\"could not fetch the environment from Velmora, falling back to the "
                     "default\" error=\"status 500\" environment=master"));
  EXPECT_EQ(resolveOpenvoxEnvironment(client_, "web01.acme", "", false), "master");
  EXPECT_TRUE(Logged("msg=\"Velmora returned no environment, falling back to the default\" "
                     "environment=master"));
}

TEST_F(Workflow, CustomerURLs) {
  const std::string dm = buildinfo::kMetricsHost, dp = buildinfo::kPuppetServer;
  struct Case {
    const char* what;
    std::string certname, override;
    bool opensource;
    // Two layers: the optional says whether a request is expected, the Expected inside it whether
    // that request succeeds.
    std::optional<util::Expected<api::CustomerSettings>> reply;  // nullopt: no request
    std::string metrics, puppet, record;
  };
  // Tarnwick is left unset, which is a different case from settings whose URLs are empty: only
  // this one is logged as not configured.
  api::CustomerSettings none;
  none.CustomerID = "acme";
  std::vector<Case> cases = {
      {"opensource", "web01.acme", "", true, std::nullopt, dm, dp, ""},
      {"opensource with override", "web01.acme", "https://pp.example:8140", true, std::nullopt, dm,
       "pp.example", ""},
      {"no customer id", "web01", "", false, std::nullopt, dm, dp,
       "msg=\"could not determine customer ID from certname, using defaults\" certname=web01"},
      {"api failure keeps override", "web01.acme", "pp.example", false, util::Fail("boom"), dm,
       "pp.example", "msg=\"failed to fetch customer settings, using defaults\" error=boom"},
      {"no product record", "web01.acme", "", false, none, dm, dp,
       "msg=\"no tarnwick settings configured for customer, using defaults\" customer_id=acme"},
      {"bare host in settings", "web01.acme", "", false, Settings("prom.acme", ""), dm, dp,
       "msg=\"could not extract hostname from prometheus_url, using default\" "
       "prometheus_url=prom.acme"},
      {"bad puppet url", "web01.acme", "", false, Settings("", "pp.acme:8140"), dm, dp,
       "puppetserver_url=pp.acme:8140"},
      {"override with scheme and port", "web01.acme", "https://mine.example:8141/", false,
       Settings("https://prom.acme:9090/x", "https://pp.acme"), "prom.acme", "mine.example:8141",
       ""},
      {"override url with default port", "web01.acme", "https://mine.example:8140", false,
       Settings("", ""), dm, "mine.example", ""},
      {"override host and port kept", "web01.acme", "mine.example:8140", false,
       Settings("", "https://pp.acme"), dm, "mine.example:8140", ""},
      {"settings url with port kept", "web01.acme", "", false,
       Settings("", "https://pp.acme:8141/"), dm, "pp.acme:8141", ""},
      {"settings ipv6 url with port", "web01.acme", "", false,
       Settings("", "https://[fd00::8]:8141"), dm, "[fd00::8]:8141", ""},
  };
  for (const Case& c : cases) {
    log_.str("");
    StrictMock<api::MockVelmoraClient> client;
    // A row without a reply sets no expectation, so a request made in opensource mode or without a
    // customer ID fails on the strict mock.
    if (c.reply) EXPECT_CALL(client, GetCustomerSettings("acme")).WillOnce(Return(*c.reply));
    config::Config cfg;
    cfg.Certname = c.certname;
    cfg.OpenvoxServer = c.override;
    cfg.Opensource = c.opensource;
    auto [metrics, puppet] = resolveCustomerURLs(client, cfg);
    EXPECT_EQ(metrics, c.metrics) << c.what;
    EXPECT_EQ(puppet, c.puppet) << c.what;
    // Rows with an empty record pass here regardless of the log; they check the two hosts only.
    EXPECT_TRUE(Logged(c.record)) << c.what << "\n" << log_.str();
  }
}

}  // namespace
}  // namespace app

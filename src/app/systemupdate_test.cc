/*
 * Drives the whole system-update workflow with commands, API client and scanner mocked, and checks
 * the command order, the log records and the metrics text it leaves. Tests set fixture fields and
 * expectations first; Deps() feeds those fields into the workflow's replaceable parts, and Run()
 * passes them to systemUpdateWith. InSequence fixes the order of mocked calls, while order_
 * records steps no mock sees, such as lock looks and the kernel check. Later groups call the
 * helpers directly, use lock files in a temporary directory, and send signals inside death-test
 * children, which can report through standard error and their exit status alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/mock_velmora_client.h"
#include "app/agentstate.h"
#include "app/systemupdate.h"
#include "logger/logger.h"
#include "security/mock_security_exporter.h"
#include "shell/mock_runner.h"
#include "system/fake_dpkg.h"
#include "util/scoped_env.h"

namespace app {
namespace {

using shell::testing::BareExit;
using shell::testing::Exited;
using shell::testing::MockRunner;
using shell::testing::Ok;
using shell::testing::NotStarted;
using shell::testing::Signalled;
using util::testing::ScopedEnv;
using ::testing::_;
using ::testing::HasSubstr;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::Return;
using ::testing::StrictMock;

const char* const kCertname = "web01.acme.example";
// Tests append " --environment NAME" to this. With --detailed-exitcodes puppet reports more than
// success or failure: the tests let 0, 2 and 6 pass and treat 1 and 4 as failed, except on
// TurrisOS, where 4 passes too.
const char* const kNoop = "puppet agent -t --noop --detailed-exitcodes";
// The quoted reason ends up as the disabled_message in the agent's lock file, and
// readAgentDisableLock compares that message to tell the program's own disable from an operator's.
// Changing the wording here goes together with the JSON samples in
// TheDisableLockSaysWhoDisabledTheAgent.
const char* const kDisable =
    "puppet agent --disable 'puppet has been disabled by the system-update'";
// The same command serves three moments: the heal before the window is read, the cleanup after the
// window is closed, and the cleanup when the run returns. A count of this command therefore says
// which of the three took place.
const char* const kEnable = "puppet agent --enable";
const char* const kUpgrade = "apt-get --with-new-pkgs upgrade -y";
// Follows from ExampleScan(): for a severity the second number is fixed plus remaining, so
// critical is 2 + 1 = 3, high 3 + 2 = 5, medium 4 + 3 = 7 and low 6 + 4 = 10. Changing a count
// there means changing this text too.
const char* const kExampleComment =
    "server updated, 15/25 CVEs fixed (critical: 2/3, high: 3/5, medium: 4/7, low: 6/10), "
    "10 remaining";

// The type and the time zone matter beyond the window check: the run hands both back in
// CloseServiceWindow, which is why the close expectations name "manual" and "Europe/Berlin". An
// inactive window still has DoesWindowExist set.
api::ServiceWindow Window(bool open, std::string type = "manual",
                          std::string tz = "Europe/Berlin") {
  api::ServiceWindow w;
  w.IsWindowOpen = open;
  w.DoesWindowExist = true;
  w.WindowType = std::move(type);
  w.Timezone = std::move(tz);
  return w;
}

// The tag is what an automatic window pins as the agent's environment. An empty tag stands for a
// window that pinned nothing, in which case the API is asked instead.
api::ServiceWindow Automatic(std::string tag) {
  api::ServiceWindow w = Window(true, "automatic");
  w.Linux = api::LinuxWindowDetails{std::move(tag), false};
  return w;
}

// The Part's example: 10 remaining (1 critical, 2 high, 3 medium, 4 low),
// 25 before, 15 fixed (2 critical, 3 high, 4 medium, 6 low).
security::ScanResponse ExampleScan() {
  security::ScanResponse r;
  r.Success = true;
  r.TotalCVEs = 10;
  r.CriticalCVEs = 1;
  r.HighCVEs = 2;
  r.MediumCVEs = 3;
  r.LowCVEs = 4;
  // The total before the update is a field of its own and is printed as it stands, not computed
  // from fixed plus remaining. Here both give 25, but CommentPrintsSignedNumbers leaves it at 0
  // and gets "-1/0".
  r.PreviousTotalCVEs = 25;
  r.CVEsFixed = 15;
  r.CriticalCVEsFixed = 2;
  r.HighCVEsFixed = 3;
  r.MediumCVEsFixed = 4;
  r.LowCVEsFixed = 6;
  return r;
}

// The URLs carry a scheme, a port and, for one, a trailing slash on purpose: the run has to reduce
// them to bare host names, prom.acme.example and pp.acme.example, before it logs them and builds
// the agent service.
api::CustomerSettings Settings() {
  api::CustomerSettings s;
  s.CustomerID = "acme";
  s.Tarnwick =
      api::TarnwickSettings{"https://prom.acme.example:9090/", "https://pp.acme.example:8140"};
  return s;
}

// Whether a text record holds `want`, written as "level=L msg=..." (the
// source attribute between them is skipped).
bool HasRecord(const std::string& log, const std::string& want) {
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    // The text from " source=" up to " msg=" is cut, so "level=WARN source=a.cc:7 msg=x" is
    // compared as "level=WARN msg=x". The check src < msg matters for the reboot hint, whose
    // record has an attribute also called source after the message: only the first one, ahead of
    // msg, is removed and the later one can still be matched.
    std::size_t src = line.find(" source=");
    std::size_t msg = line.find(" msg=");
    if (src != std::string::npos && msg != std::string::npos && src < msg) {
      line.erase(src, msg - src);
    }
    if (line.find(want) != std::string::npos) return true;
  }
  return false;
}

// The search resumes one character after the last hit, not after its end, so overlapping hits
// would count separately. The messages counted here cannot overlap themselves.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Holds the state that the replaced parts read and write during a run. The lambdas made by Deps()
// capture this fixture and look at its fields when they are called, so a command's action can
// change a field, such as disableLock_, and the rest of the same run sees the new value.
class SystemUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::InitLogger(&log_, false);
    cfg_.Certname = kCertname;
    cfg_.SecurityExporterURL = "http://127.254.254.254:63396";
    cfg_.Opensource = true;  // most cases; the agent's echo then goes through the runner
  }
  // The logger writes into log_, a member that is destroyed with the fixture. Pointing it
  // elsewhere first keeps a later record from reaching a dead stream.
  void TearDown() override { logger::InitLogger(nullptr, false); }

  // Two host checks are left at their defaults, requireOSNameEnv and isSupportedOS, so they run
  // for real on the NAME and ID variables that the fixture sets. A test that needs another part
  // replaced changes the returned struct before it moves it into systemUpdateWith.
  SystemUpdateDeps Deps() {
    SystemUpdateDeps d{runner_, client_, exporter_};
    d.loadOSReleaseEnv = [this] { return osReleaseErr_; };
    d.requireRootUser = [this] { return rootErr_; };
    d.readAgentDisable = [this] { return disableLock_; };
    d.lockRun = [this] { return runLock_(); };
    d.newService = [this](api::VelmoraClient& c, shell::Runner& r, const config::Config& cfg) {
      // Keeps a copy of the configuration as the workflow hands it over, after the customer URLs
      // were resolved, so that NormalModeAsksTheAPIAndStreamsTheEcho can check the server name the
      // service is built with.
      serviceCfg_ = cfg;
      std::optional<halvet::Halvet> h;
      // Outside open-source mode the echo lines go to a collector address
      // where nothing listens: dropped, and the command runs locally.
      if (!cfg.Opensource) h.emplace(c, "127.0.0.1:1");
      return puppet::Service(r, std::move(h), c, cfg.Certname, cfg.OpenvoxServer, cfg.Opensource,
                             agentPlatform());
    };
    d.dpkgAdmin = dpkg_.Path();
    // The package manager counts as busy for the first lockBusyLooks_ looks. With 3, looks one to
    // three report busy and the fourth finds it free; with the default 0 the first look is already
    // free. The pause between looks does nothing, so waiting costs no real time.
    d.packageLock = {[this] {
                       order_.push_back("lock look");
                       return lockLooks_++ < lockBusyLooks_;
                     },
                     nullptr, [](std::chrono::seconds) {}};
    // Stands in for the kernel check without ever rebooting. The decision is passed on before the
    // function returns, because the workflow must write its metrics file at that moment when a
    // reboot follows. With kernelDecision_ empty the callback is not called, as for a check that
    // ends before it has decided.
    d.checkKernelAndReboot = [this](shell::Runner&, bool noReboot,
                                    const std::function<void(sys::KernelDecision)>& decided) {
      order_.push_back(noReboot ? "kernel check (no reboot)" : "kernel check");
      if (kernelDecision_ && decided) decided(*kernelDecision_);
      return kernelErr_;
    };
    d.scanRestart = [this] {
      ++restartScans_;
      return restartScan_;
    };
    // The real function runs here, pointed at a flag file under the fake dpkg directory. Otherwise
    // the result would depend on whether the machine running the tests is itself waiting for a
    // reboot.
    d.askRebootHint = [this](const sys::Distribution& dist, shell::Runner& r) {
      return sys::AskRebootHint(dist, r, rebootRequired());
    };
    // Every text is kept, not just the last, so that Outcome() can notice a run that wrote its
    // file twice. In a death test this vector lives in the child and is lost with it, hence the
    // copy on standard error, with the number of enables so far ahead of it.
    d.writeMetrics = [this](const std::string& text) {
      // A death test's child can only show it on standard error.
      if (metricsToStderr_) {
        std::fprintf(stderr, "[enables: %d]\n", enables_.load());
        std::fputs(text.c_str(), stderr);
      }
      metrics_.push_back(text);
    };
    return d;
  }

  // The agent's run lock: present for the first `agentRunningChecks_` looks.
  puppet::Platform agentPlatform() {
    // A simulated clock keeps the agent wait instant: a pause adds its length to clock_ instead of
    // sleeping, and a reading adds one millisecond so that time moves even without a pause. The
    // first function answers 0 while the agent's run lock is there and ENOENT once it is gone.
    return puppet::Platform{
        [this] { return agentChecks_++ < agentRunningChecks_ ? 0 : ENOENT; },
        [this] {
          clock_ += std::chrono::milliseconds(1);
          return clock_;
        },
        [this](std::chrono::seconds d) { clock_ += d; },
        [] { return std::optional<pid_t>(); },
        [](pid_t) { return true; },
    };
  }

  util::Error Run() { return systemUpdateWith(Deps(), cfg_); }

  // The outcome in the one metrics file the run wrote; "" when none was.
  std::string Outcome() const {
    // Anything but exactly one file gives a text that no outcome uses, so a test comparing
    // outcomes also proves that the file was written once. An empty string means the run ended
    // before there was anything to report.
    if (metrics_.size() != 1) return metrics_.empty() ? "" : "written more than once";
    const std::string& text = metrics_[0];
    const std::string key = "tarnwick_system_update_last_run_outcome{outcome=\"";
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      std::size_t end = text.find('"', at + key.size());
      // The metrics text has a line per possible outcome, and the one that applies ends in 1. The
      // five characters compared are the closing quote, the brace, a space, the 1 and the line
      // end, so a line ending in 0 is passed over and the search goes on to the next label.
      if (text.compare(end, 5, "\"} 1\n") == 0) return text.substr(at + key.size(), end - at - key.size());
    }
    return "none at 1";
  }
  // Looks in the newest file for plain text. Callers that check a value include the line end,
  // without which "services_need_restart 1" would also match a value of 10.
  bool MetricsHave(const std::string& line) const {
    return !metrics_.empty() && metrics_.back().find(line) != std::string::npos;
  }
  bool Logged(const std::string& s) const { return HasRecord(log_.str(), s); }
  std::string Log() const { return log_.str(); }

  // Debian's reboot flag, absent unless a test writes it.
  std::string rebootRequired() const { return dpkg_.Path() + "/reboot-required"; }
  // The second file lists the packages that asked for the reboot, one on a line. Both stay for the
  // rest of the test, so a test that loops over cases has to remove the flag itself.
  void WriteRebootRequired(const std::string& pkgs) const {
    std::ofstream(rebootRequired()) << "*** System restart required ***\n";
    std::ofstream(rebootRequired() + ".pkgs") << pkgs;
  }

  using Action = std::function<shell::Result(const std::string&)>;

  // The repositories refreshed and the certificate packages found, in the
  // caller's sequence.
  void ExpectRepositoriesReady() {
    // Opens no sequence of its own. gMock adds expectations to whatever InSequence is alive in the
    // caller, so these two take their place between the caller's neighbouring expectations, and
    // are unordered when the caller has none.
    EXPECT_CALL(runner_, Quiet("apt update")).WillOnce(Return(Ok()));
    EXPECT_CALL(runner_, Quiet("dpkg-query -W ca-certificates openssl")).WillOnce(Return(Ok()));
  }

  // The packages upgraded with `upgrade`, the scan and the window closed, in
  // the caller's sequence.
  void ExpectPackagesScanAndClose(const Action& upgrade = nullptr) {
    EXPECT_CALL(runner_, Quiet("apt-get update")).WillOnce(Return(Ok()));
    if (upgrade) {
      EXPECT_CALL(runner_, Run(kUpgrade)).WillOnce(upgrade);
    } else {
      EXPECT_CALL(runner_, Run(kUpgrade)).WillOnce(Return(Ok()));
    }
    EXPECT_CALL(runner_, Run("apt-get autoremove -y")).WillOnce(Return(Ok()));
    EXPECT_CALL(exporter_, TriggerScan()).WillOnce(Return(ExampleScan()));
    // Checks the whole chain in one call: type and time zone must come from the window read at the
    // start, and the comment from the scan just before. The close comes after the scan because the
    // comment is built from the scan's counts.
    EXPECT_CALL(client_, CloseServiceWindow("manual", kCertname, "Europe/Berlin", kExampleComment))
        .WillOnce(Return(util::Error()));
  }

  // Expectations of one whole Debian run in open-source mode, agent enabled;
  // the upgrade and the enables may do more than answer.
  void ExpectDebianRun(const Action& upgrade = nullptr, Action enable = nullptr,
                       const Action& heal = nullptr, Action disable = nullptr) {
    // An empty action stands for a command that simply succeeds. Tests pass their own when the
    // command must also have an effect, such as changing disableLock_, recording its place in
    // order_ or reading the environment.
    if (!disable) disable = [](const std::string&) { return Ok(); };
    if (!enable) enable = [](const std::string&) { return Ok(); };
    InSequence seq;
    // The same command is expected here and again at the end. That works because in a sequence an
    // expectation cannot match until those before it are satisfied, so the first enable falls to
    // the heal and not to the final pair.
    if (heal) EXPECT_CALL(runner_, Quiet(kEnable)).WillOnce(heal);
    EXPECT_CALL(client_, GetServiceWindowStatus()).WillOnce(Return(Window(true)));
    ExpectRepositoriesReady();
    EXPECT_CALL(runner_, Run("echo lock file not found")).WillOnce(Return(Ok()));
    EXPECT_CALL(runner_, Run(std::string(kNoop) + " --environment master"))
        .WillOnce(Return(Exited(2)));
    EXPECT_CALL(runner_, Quiet(kDisable)).WillOnce(disable);
    ExpectPackagesScanAndClose(upgrade);
    // The first of the two comes right after the window is closed, ahead of the kernel check, and
    // the second when the run returns. Running it twice is part of the workflow: the first must be
    // done before a reboot can end the process, the second covers every return after the disable.
    EXPECT_CALL(runner_, Quiet(kEnable)).Times(2).WillRepeatedly(enable);
  }

  // The environment a run sees and leaves behind.
  ScopedEnv path_{"PATH", std::getenv("PATH")};
  // ID selects the command family that the real isSupportedOS and the update use: debian leads to
  // apt, ol and rocky to yum, sles to zypper and turrisos to opkg. Tests for the others shadow
  // this with a ScopedEnv of their own.
  ScopedEnv id_{"ID", "debian"};
  ScopedEnv name_{"NAME", "Debian GNU/Linux"};
  // These variables start out unset, so that a value seen inside a command's action must have been
  // put there by the run, and not inherited from the shell that started the tests.
  ScopedEnv frontend_{"DEBIAN_FRONTEND", std::nullopt};
  ScopedEnv force_{"DPKG_FORCE", std::nullopt};
  ScopedEnv zypp_{"ZYPP_LOCK_TIMEOUT", std::nullopt};
  ScopedEnv velmoraEnv_{"VELMORA_ENV", std::nullopt};

  std::ostringstream log_;
  sys::testing::FakeDpkgAdmin dpkg_;  // clean unless a test says otherwise
  // StrictMock makes a call without an expectation a failure. Many tests rely on that for what
  // must not happen: no upgrade after a failed pre-flight run, no enable when nothing was
  // disabled, no API request in open-source mode.
  StrictMock<MockRunner> runner_;
  StrictMock<api::MockVelmoraClient> client_;
  StrictMock<security::MockSecurityExporter> exporter_;
  config::Config cfg_;
  std::optional<config::Config> serviceCfg_;

  util::Error osReleaseErr_;
  util::Error rootErr_;
  util::Error kernelErr_;
  // Empty means that the kernel check reports no decision at all, which differs from {false,
  // false}, the decision that no newer kernel is waiting.
  std::optional<sys::KernelDecision> kernelDecision_;
  // A scan with no entries says that the processes were listed and none needs a restart, which
  // gives counts of 0. An empty optional says that they could not be listed, and then the count
  // lines are left out.
  std::optional<sys::RestartScan> restartScan_ = sys::RestartScan{};
  int restartScans_ = 0;
  std::vector<std::string> metrics_;  // every metrics file the run wrote
  bool metricsToStderr_ = false;
  std::atomic<int> enables_{0};  // for the death tests' markers
  agentDisableLock disableLock_;  // the agent enabled unless a test says otherwise
  // By default the run gets a lock object without any file behind it, so the tests neither need
  // /run nor collide with each other or with an update on the same machine.
  std::function<util::Expected<util::FileLock>()> runLock_ = [] { return util::FileLock(); };
  int agentRunningChecks_ = 0;
  int agentChecks_ = 0;
  int lockBusyLooks_ = 0;
  int lockLooks_ = 0;
  std::chrono::steady_clock::time_point clock_{};
  std::vector<std::string> order_;
};

// --- The whole run ----------------------------------------------------------

TEST_F(SystemUpdateTest, NormalRunInOrderWithTwoCleanups) {
  ExpectDebianRun();
  EXPECT_FALSE(Run());
  // Spelled out instead of compared with kSystemUpdatePath, so that a change of the constant or of
  // agent::kPrivateBinDir shows up here.
  EXPECT_STREQ(std::getenv("PATH"), "/sbin:/usr/sbin:/bin:/usr/bin:/opt/puppetlabs/puppet/bin");
  // One look precedes the upgrade and one the autoremove. The kernel check is last, which means
  // that the package work was over before a reboot could be considered.
  EXPECT_EQ(order_, (std::vector<std::string>{"lock look", "lock look", "kernel check"}));

  const std::string log = Log();
  const char* inOrder[] = {
      "msg=\"starting system-update\"",
      "msg=\"service window is active, going ahead\"",
      "msg=\"resolved customer URLs\" prometheus=metrics.",
      "msg=\"running puppet agent\" mode=noop",
      "msg=\"everything is fine with puppet agent run, let's continue.\"",
      "msg=\"successfully disabled puppet\"",
      "msg=\"running apt update/upgrade/autoremove\"",
      "msg=\"post-update scan completed\"",
      "msg=\"service window is closed now for this respective node\"",
      "msg=\"successfully enabled puppet\"",
      "msg=\"ending system-update\"",
      "msg=\"successfully enabled puppet\"",
      "msg=\"ending system-update\"",
  };
  // The search continues one character past the last hit, so the list also checks order. The final
  // two messages appear twice in it and therefore need two separate records each, the first pair
  // from the cleanup after the close and the second from the one at return.
  std::size_t at = 0;
  for (const char* want : inOrder) {
    std::size_t found = log.find(want, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << want << "\n" << log;
    at = found + 1;
  }
  EXPECT_EQ(Count(log, "msg=\"ending system-update\""), 2);
  EXPECT_FALSE(HasRecord(log, "level=ERROR")) << log;
  EXPECT_EQ(Outcome(), "updated");
  EXPECT_TRUE(MetricsHave("tarnwick_system_update_cves_fixed 15\n"));
  EXPECT_TRUE(MetricsHave("tarnwick_system_update_cves_remaining 10\n"));
  EXPECT_TRUE(MetricsHave("tarnwick_system_update_reboot_required 0\n"));
}

TEST_F(SystemUpdateTest, TheKernelCheckComesBetweenTheTwoCleanups) {
  ExpectDebianRun(nullptr, [&](const std::string&) {
    order_.push_back("enable");
    return Ok();
  });
  // With NoReboot the check still runs and is merely told not to reboot. An enable stands on both
  // sides of it: if the first were moved behind the check, a reboot could take the machine down
  // with the agent still disabled.
  cfg_.NoReboot = true;
  EXPECT_FALSE(Run());
  EXPECT_EQ(order_, (std::vector<std::string>{"lock look", "lock look", "enable",
                                              "kernel check (no reboot)", "enable"}));
}

TEST_F(SystemUpdateTest, NormalModeAsksTheAPIAndStreamsTheEcho) {
  cfg_.Opensource = false;
  {
    InSequence seq;
    EXPECT_CALL(client_, GetServiceWindowStatus()).WillOnce(Return(Window(true)));
    ExpectRepositoriesReady();
    EXPECT_CALL(client_, GetCustomerSettings("acme")).WillOnce(Return(Settings()));
    // The echo of the agent check goes through halvet, not the runner.
    EXPECT_CALL(client_, GetServerEnvironment(kCertname))
        .WillOnce(Return(util::Expected<std::string>("production")));
    EXPECT_CALL(runner_, Run(std::string(kNoop) + " --environment production"))
        .WillOnce(Return(Exited(2)));
    EXPECT_CALL(runner_, Quiet(kDisable)).WillOnce(Return(Ok()));
    ExpectPackagesScanAndClose();
    EXPECT_CALL(runner_, Quiet(kEnable)).Times(2).WillRepeatedly(Return(Ok()));
  }
  // Allowed any number of times and outside the sequence, since the strict mock would otherwise
  // turn such a notice into a failure of a test that is about something else.
  EXPECT_CALL(client_, NotifyInstallScriptFailure(_)).Times(::testing::AnyNumber());
  EXPECT_FALSE(Run());
  // The service is built from the configuration with the resolved server.
  ASSERT_TRUE(serviceCfg_);
  EXPECT_EQ(serviceCfg_->OpenvoxServer, "pp.acme.example");
  EXPECT_TRUE(
      Logged("msg=\"resolved customer URLs\" prometheus=prom.acme.example "
             "puppet_server=pp.acme.example"));
}

TEST_F(SystemUpdateTest, TheUpgradeRunsWithDpkgForceAfterTheLockIsFree) {
  // Three busy looks and a fourth that finds the lock free all come before the upgrade, and the
  // fifth belongs to the autoremove. That makes the four leading entries in order_. The busy
  // message is expected once, although the lock was found busy three times.
  lockBusyLooks_ = 3;
  std::string force;
  ExpectDebianRun([&](const std::string&) {
    const char* f = std::getenv("DPKG_FORCE");
    force = f ? f : "-";
    order_.push_back("upgrade");
    return Ok();
  });
  EXPECT_FALSE(Run());
  EXPECT_EQ(force, "security-mac,downgrade,confdef,confold");
  EXPECT_EQ(order_, (std::vector<std::string>{"lock look", "lock look", "lock look", "lock look",
                                              "upgrade", "lock look", "kernel check"}));
  EXPECT_EQ(Count(Log(), "msg=\"package manager is busy, waiting for its lock\""), 1);
}

TEST_F(SystemUpdateTest, WaitsForARunningAgent) {
  // Four looks find the agent's run lock and the fifth does not, which ends the wait without a
  // warning.
  agentRunningChecks_ = 4;
  ExpectDebianRun();
  EXPECT_FALSE(Run());
  EXPECT_EQ(agentChecks_, 5);
  EXPECT_FALSE(Logged("aborting wait"));
}

TEST_F(SystemUpdateTest, AnAgentThatKeepsRunningIsWaitedFor600Seconds) {
  // So many looks that the lock never goes away within the test. The 121 looks fit one at the
  // start and one after each of 120 pauses of 5 seconds, which add up to kAgentWaitSeconds. After
  // giving up the run goes on to puppet anyway, without the "lock file not found" echo; exit code
  // 1 then ends it early.
  agentRunningChecks_ = 1 << 30;
  {
    InSequence seq;
    EXPECT_CALL(client_, GetServiceWindowStatus()).WillOnce(Return(Window(true)));
    ExpectRepositoriesReady();
    EXPECT_CALL(runner_, Run(std::string(kNoop) + " --environment master"))
        .WillOnce(Return(Exited(1)));
  }
  EXPECT_FALSE(Run());
  EXPECT_EQ(agentChecks_, 121);
  EXPECT_TRUE(Logged("level=WARN msg=\"puppet still running, aborting wait\""));
}

// --- The state table --------------------------------------------------------

TEST_F(SystemUpdateTest, AgentDisabledBeforeIsLeftAlone) {
  // An operator's disable takes every agent step out of the run: no wait, no pre-flight run, no
  // disable and, above all, no enable at the end, which would undo the operator's decision.
  // Packages, scan, close and kernel check take place as usual.
  disableLock_ = {agentDisable::ByOperator};
  {
    InSequence seq;
    EXPECT_CALL(client_, GetServiceWindowStatus()).WillOnce(Return(Window(true)));
    ExpectRepositoriesReady();
    ExpectPackagesScanAndClose();
  }
  EXPECT_FALSE(Run());
  EXPECT_EQ(agentChecks_, 0);
  EXPECT_EQ(order_.back(), "kernel check");
  EXPECT_TRUE(
      Logged("level=WARN msg=\"openvox agent was disabled before system-update, will skip "
             "openvox operations\""));
  EXPECT_FALSE(Logged("ending system-update"));
}

TEST_F(SystemUpdateTest, SkipOpenvoxEnablesOnceAfterTheClose) {
  // With the agent steps skipped there is no disable, and so no cleanup at return either. What
  // remains is the single enable after the window is closed.
  cfg_.SkipOpenvox = true;
  {
    InSequence seq;
    EXPECT_CALL(client_, GetServiceWindowStatus()).WillOnce(Return(Window(true)));
    ExpectRepositoriesReady();
    ExpectPackagesScanAndClose();
    EXPECT_CALL(runner_, Quiet(kEnable)).WillOnce(Return(Ok()));
  }
  EXPECT_FALSE(Run());
  EXPECT_EQ(agentChecks_, 0);
  EXPECT_EQ(Count(Log(), "msg=\"ending system-update\""), 1);
}

TEST_F(SystemUpdateTest, SkipOpenvoxWithAFailedCloseNeverEnables) {
  cfg_.SkipOpenvox = true;
  EXPECT_CALL(client_, GetServiceWindowStatus()).WillOnce(Return(Window(true)));
  EXPECT_CALL(runner_, Quiet(_)).WillRepeatedly(Return(Ok()));  // no enable among them
  // gMock tries the newest expectation first, so this one has to stand after the wildcard above
  // it. In the other order the wildcard would swallow an enable and the test would pass although
  // the agent had been enabled.
  EXPECT_CALL(runner_, Quiet(kEnable)).Times(0);
  EXPECT_CALL(runner_, Run(_)).WillRepeatedly(Return(Ok()));
  EXPECT_CALL(exporter_, TriggerScan()).WillOnce(Return(ExampleScan()));
  EXPECT_CALL(client_, CloseServiceWindow(_, _, _, _)).WillOnce(Return(util::Error("503")));
  EXPECT_FALSE(Run());
  EXPECT_FALSE(Logged("ending system-update"));
}

// --- The failure table ------------------------------------------------------

TEST_F(SystemUpdateTest, OSReleaseFailureIsReturnedUnchanged) {
  // Failures of the host checks, a run lock held by another run and failures in the repository
  // step come back as errors. From reading the window onwards the other failures tested here are
  // logged and named in the outcome, and the run returns no error.
  osReleaseErr_ = util::Error("could not load /etc/os-release: open /etc/os-release: no such file");
  util::Error err = Run();
  EXPECT_EQ(err.Text(), osReleaseErr_.Text());
  EXPECT_TRUE(err.Is(osReleaseErr_));
  EXPECT_EQ(Log(), "");
  EXPECT_TRUE(metrics_.empty());  // host checks failed: no run to report
}

TEST_F(SystemUpdateTest, NotRootEndsBeforeAnyAPICallWithPathSet) {
  // The root check comes after PATH is replaced, which is why the new PATH is in place even though
  // the run stops here. The strict mocks prove that no request and no command went out.
  rootErr_ = util::Error::Wrap("%w, current user is \"deploy\"", sys::ErrNotRoot);
  util::Error err = Run();
  EXPECT_EQ(err.Text(),
            "this command needs to be run as the root user, current user is \"deploy\"");
  EXPECT_TRUE(err.Is(sys::ErrNotRoot));
  EXPECT_STREQ(std::getenv("PATH"), kSystemUpdatePath.c_str());
  EXPECT_TRUE(metrics_.empty());  // host checks failed: no run to report
}

TEST_F(SystemUpdateTest, NameMissing) {
  ScopedEnv name("NAME", std::nullopt);
  EXPECT_EQ(Run().Text(), "NAME env variable not set");
}

TEST_F(SystemUpdateTest, EmptyNameIsSet) {
  // A NAME that is empty passes, unlike one that is unset. The inactive window then ends the run
  // right after the host checks, which is as far as this test needs to go.
  ScopedEnv name("NAME", "");
  EXPECT_CALL(client_, GetServiceWindowStatus()).WillOnce(Return(Window(false)));
  EXPECT_FALSE(Run());
}

TEST_F(SystemUpdateTest, UnsupportedDistribution) {
  ScopedEnv id("ID", "almalinux");
  util::Error err = Run();
  EXPECT_EQ(err.Text(),
            "OS not supported: failed determining the os distribution: unknown distribution");
  // The error is wrapped twice, once as "OS not supported" and once as "failed determining the os
  // distribution", so the original error sits two causes down.
  EXPECT_EQ(err.Cause().Cause().Text(), "unknown distribution");
  EXPECT_EQ(Log(), "");
  EXPECT_TRUE(metrics_.empty());  // host checks failed: no run to report
}

TEST_F(SystemUpdateTest, WindowUnreadable) {
  EXPECT_CALL(client_, GetServiceWindowStatus())
      .WillOnce(Return(util::Fail("dial tcp: connection refused")));
  EXPECT_FALSE(Run());
  EXPECT_TRUE(Logged("level=INFO msg=\"starting system-update\""));
  EXPECT_TRUE(
      Logged("level=ERROR msg=\"unable to get service window status\" "
             "error=\"dial tcp: connection refused\""));
  EXPECT_EQ(Outcome(), "window_unreadable");
}

TEST_F(SystemUpdateTest, WindowClosedRunsNothing) {
  // The inactive window is an ordinary end of the run and not an error, yet it still writes its
  // own outcome. The empty order_ shows that neither the package lock nor the kernel was looked
  // at.
  EXPECT_CALL(client_, GetServiceWindowStatus()).WillOnce(Return(Window(false)));
  EXPECT_FALSE(Run());
  EXPECT_TRUE(Logged("level=WARN msg=\"exiting, service window is inactive\""));
  EXPECT_TRUE(order_.empty());
  EXPECT_EQ(Outcome(), "window_inactive");
}

TEST_F(SystemUpdateTest, RepositoryRefreshRunError) {
  const util::Error cause("fork/exec /usr/bin/apt: no such file or directory");
  EXPECT_CALL(client_, GetServiceWindowStatus()).WillOnce(Return(Window(true)));
  EXPECT_CALL(runner_, Quiet("apt update")).WillOnce(Return(NotStarted(cause)));
  util::Error err = Run();
  EXPECT_EQ(err.Text(), "unable to update repository: " + cause.Text());
  EXPECT_TRUE(err.Is(cause));
  EXPECT_EQ(Outcome(), "repositories_failed");
}

TEST_F(SystemUpdateTest, ExitCodeAloneIsNotExamined) {
  // Exit code 100 from the refresh does not stop the run, whereas a refresh that cannot be started
  // does. A package query that fails in whatever way just leads to the install, and it is the
  // killed install that finally ends the step with an error.
  EXPECT_CALL(client_, GetServiceWindowStatus()).WillOnce(Return(Window(true)));
  EXPECT_CALL(runner_, Quiet("apt update")).WillOnce(Return(BareExit(100)));
  EXPECT_CALL(runner_, Quiet("dpkg-query -W ca-certificates openssl"))
      .WillOnce(Return(NotStarted("fork/exec dpkg-query: no")));
  EXPECT_CALL(runner_, Quiet("apt install -y ca-certificates"))
      .WillOnce(Return(Signalled(SIGKILL)));
  util::Error err = Run();
  EXPECT_EQ(err.Text(), "unable to check if ca certs are installed: signal: killed");
  EXPECT_EQ(Outcome(), "repositories_failed");
}

TEST_F(SystemUpdateTest, CaInstallWaitsForTheLockFirst) {
  // One busy look and one free look come before the install. As order_ holds nothing ahead of
  // them, the refresh and the query do not look at the lock at all.
  lockBusyLooks_ = 1;
  EXPECT_CALL(client_, GetServiceWindowStatus()).WillOnce(Return(Window(true)));
  EXPECT_CALL(runner_, Quiet("apt update")).WillOnce(Return(Ok()));
  EXPECT_CALL(runner_, Quiet("dpkg-query -W ca-certificates openssl")).WillOnce(Return(Exited(1)));
  EXPECT_CALL(runner_, Quiet("apt install -y ca-certificates")).WillOnce([&](const std::string&) {
    order_.push_back("install");
    return NotStarted("exit status 100?");
  });
  EXPECT_TRUE(Run());
  EXPECT_EQ(order_, (std::vector<std::string>{"lock look", "lock look", "install"}));
}

struct AgentFailure {
  std::string name;
  shell::Result result;
  std::int64_t code;
  // googletest prints the parameter of a failing case. Without this overload it would fall back to
  // dumping the bytes of the struct.
  friend void PrintTo(const AgentFailure& c, std::ostream* os) { *os << c.name; }
};

class PreflightRunFails : public SystemUpdateTest,
                            public ::testing::WithParamInterface<AgentFailure> {};

TEST_P(PreflightRunFails, NoPackageCommandAndTheWindowStaysOpen) {
  const AgentFailure& c = GetParam();
  {
    InSequence seq;
    EXPECT_CALL(client_, GetServiceWindowStatus()).WillOnce(Return(Window(true)));
    ExpectRepositoriesReady();
    EXPECT_CALL(runner_, Run("echo lock file not found")).WillOnce(Return(Ok()));
    EXPECT_CALL(runner_, Run(std::string(kNoop) + " --environment master"))
        .WillOnce(Return(c.result));
  }
  // The agent has not been disabled yet at this point, so there is nothing to clean up. That is
  // why the test expects no enable and no "ending system-update" record, and why the window is
  // left open for another attempt.
  EXPECT_FALSE(Run());
  const std::string code = std::to_string(c.code);
  EXPECT_TRUE(Logged("level=ERROR msg=\"puppet failed, aborting.\" exit_code=" + code)) << Log();
  EXPECT_TRUE(
      Logged("level=ERROR msg=\"unable to run puppet-agent\" "
             "error=\"puppet failed with exit code: " +
             code + "\""))
      << Log();
  EXPECT_FALSE(Logged("ending system-update"));
  EXPECT_TRUE(order_.empty());  // no package-manager command took the lock
}

// The last two cases have no exit status of their own: a puppet that cannot be started is reported
// as 1, and one killed by a signal as -1. Both must stop the run just as a real failure code does.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreflightRunFails,
    ::testing::Values(AgentFailure{"Exit1", Exited(1), 1}, AgentFailure{"Exit4", Exited(4), 4},
                      AgentFailure{"StartFailure", NotStarted("fork/exec puppet: not found"), 1},
                      AgentFailure{"Signal", Signalled(SIGKILL), -1}),
    [](const auto& info) { return info.param.name; });

TEST_F(SystemUpdateTest, DisableFails) {
  {
    InSequence seq;
    EXPECT_CALL(client_, GetServiceWindowStatus()).WillOnce(Return(Window(true)));
    ExpectRepositoriesReady();
    EXPECT_CALL(runner_, Run("echo lock file not found")).WillOnce(Return(Ok()));
    EXPECT_CALL(runner_, Run(std::string(kNoop) + " --environment master")).WillOnce(Return(Ok()));
    EXPECT_CALL(runner_, Quiet(kDisable)).WillOnce(Return(BareExit(1)));
  }
  // A disable that failed leads to no enable: the cleanup is due only once the disable has
  // succeeded. The strict runner would report an enable here.
  EXPECT_FALSE(Run());
  EXPECT_TRUE(
      Logged("level=ERROR msg=\"failed to disable agent\" "
             "error=\"puppet agent disable exited with non-zero status\""));
  EXPECT_FALSE(Logged("ending system-update"));
  EXPECT_EQ(Outcome(), "agent_disable_failed");
}

// Expectations up to and including a successful disable.
void ExpectUpToDisable(MockRunner& runner, api::MockVelmoraClient& client) {
  // The sequence ends with this function, so expectations that the caller adds afterwards are not
  // ordered against these. Tests that care about the later order open a sequence of their own.
  InSequence seq;
  EXPECT_CALL(client, GetServiceWindowStatus()).WillOnce(Return(Window(true)));
  EXPECT_CALL(runner, Quiet("apt update")).WillOnce(Return(Ok()));
  EXPECT_CALL(runner, Quiet("dpkg-query -W ca-certificates openssl")).WillOnce(Return(Ok()));
  EXPECT_CALL(runner, Run("echo lock file not found")).WillOnce(Return(Ok()));
  EXPECT_CALL(runner, Run(std::string(kNoop) + " --environment master")).WillOnce(Return(Ok()));
  EXPECT_CALL(runner, Quiet(kDisable)).WillOnce(Return(Ok()));
}

TEST_F(SystemUpdateTest, IDMissingEnablesOnceAtReturn) {
  ScopedEnv id("ID", std::nullopt);
  SystemUpdateDeps d = Deps();
  // The real check would reject a host without ID before the window is even read. Answering it
  // with the Debian commands lets the run get past the disable, so that the missing ID comes up in
  // the update step and the agent has to be enabled again on that path.
  d.isSupportedOS = [](shell::Runner& r) {
    return util::Expected<sys::CertificateManagerCommands>(
        sys::CertificateManagerCommands{&r, "apt update", "dpkg-query -W ca-certificates openssl",
                                        "apt install -y ca-certificates"});
  };
  ExpectUpToDisable(runner_, client_);
  EXPECT_CALL(runner_, Quiet(kEnable)).WillOnce(Return(Ok()));
  EXPECT_FALSE(systemUpdateWith(std::move(d), cfg_));
  EXPECT_TRUE(Logged("level=ERROR msg=\"env variable ID not set\""));
  EXPECT_EQ(Count(Log(), "msg=\"ending system-update\""), 1);
  EXPECT_EQ(Outcome(), "update_failed");
}

TEST_F(SystemUpdateTest, UpdateFailsWindowStaysOpenEnablesOnce) {
  // After the failed upgrade no autoremove, scan or close is expected, so the window stays open.
  // The single enable is the one at return; the one after the close is never reached.
  ExpectUpToDisable(runner_, client_);
  EXPECT_CALL(runner_, Quiet("apt-get update")).WillOnce(Return(Ok()));
  EXPECT_CALL(runner_, Run(kUpgrade)).WillOnce(Return(BareExit(100)));
  EXPECT_CALL(runner_, Quiet(kEnable)).WillOnce(Return(Ok()));
  EXPECT_FALSE(Run());
  EXPECT_TRUE(
      Logged("level=ERROR msg=\"unable to update system\" "
             "error=\"apt-get update and upgrade failed: exit status 100\""));
  EXPECT_EQ(Count(Log(), "msg=\"ending system-update\""), 1);
  EXPECT_EQ(Outcome(), "update_failed");
}

// An earlier run cut off in the middle of dpkg: finished first, after the
// disable, with the upgrade's environment and lock wait; then the run goes
// on as usual.
TEST_F(SystemUpdateTest, AnInterruptedDpkgIsFinishedBeforeTheUpgrade) {
  // A file in dpkg's updates directory together with a half-configured package is the trace of a
  // run that was cut off. Later tests show that the file alone is enough.
  dpkg_.AddUpdate("0000");
  dpkg_.SetStatus(sys::testing::StatusStanza("tw-demo", "install ok half-configured"));
  lockBusyLooks_ = 1;
  std::string force;
  ExpectUpToDisable(runner_, client_);
  {
    InSequence seq;
    EXPECT_CALL(runner_, Capture("dpkg --audit"))
        .WillOnce(Return(Exited(1, " tw-demo              demo\n")));
    EXPECT_CALL(runner_, Run("dpkg --configure -a")).WillOnce([&](const std::string&) {
      const char* f = std::getenv("DPKG_FORCE");
      force = f ? f : "-";
      order_.push_back("configure");
      // Leaves the directory the way a finished dpkg run would: no pending updates and the package
      // installed. The fake runner changes no files, so without this the interrupted state would
      // still be there for the rest of the run.
      std::filesystem::remove_all(dpkg_.Path() + "/updates");
      dpkg_.SetStatus(sys::testing::StatusStanza("tw-demo", "install ok installed"));
      return Ok();
    });
    ExpectPackagesScanAndClose();
  }
  EXPECT_CALL(runner_, Quiet(kEnable)).Times(2).WillRepeatedly(Return(Ok()));
  EXPECT_FALSE(Run());
  EXPECT_EQ(force, "security-mac,downgrade,confdef,confold");
  // The first look is busy and the second free, both ahead of the configuration, which proves that
  // it waits for the lock as the upgrade does. The next two looks belong to the upgrade and the
  // autoremove.
  EXPECT_EQ(order_, (std::vector<std::string>{"lock look", "lock look", "configure", "lock look",
                                              "lock look", "kernel check"}));
  EXPECT_TRUE(Logged("level=WARN msg=\"dpkg was interrupted by an earlier run, finishing the "
                     "configuration of its packages\" packages=tw-demo"));
  EXPECT_FALSE(Logged("level=ERROR"));
  EXPECT_EQ(Outcome(), "updated");
}

// A configuration that fails ends the run as a failed upgrade does: no apt,
// the window stays open, the agent is enabled again.
TEST_F(SystemUpdateTest, AFailedRecoveryWindowStaysOpenEnablesOnce) {
  // Only the leftover update file is there, with no broken package in the status. The audit then
  // finds nothing to name, and "dpkg --configure -a" must run all the same.
  dpkg_.AddUpdate("0001");
  ExpectUpToDisable(runner_, client_);
  {
    InSequence seq;
    EXPECT_CALL(runner_, Capture("dpkg --audit")).WillOnce(Return(Ok()));
    EXPECT_CALL(runner_, Run("dpkg --configure -a")).WillOnce(Return(Exited(1)));
    EXPECT_CALL(runner_, Quiet(kEnable)).WillOnce(Return(Ok()));
  }
  EXPECT_FALSE(Run());
  EXPECT_TRUE(Logged("level=ERROR msg=\"failed to finish the configuration of the interrupted "
                     "packages\" command=\"dpkg --configure -a\" error=\"exit status 1\""));
  EXPECT_TRUE(Logged("level=ERROR msg=\"unable to update system\" error=\"failed to finish the "
                     "configuration of the interrupted packages: exit status 1\""));
  EXPECT_EQ(Count(Log(), "msg=\"ending system-update\""), 1);
  EXPECT_EQ(Outcome(), "update_failed");
}

TEST_F(SystemUpdateTest, ScanFailsCommentIsTheDefault) {
  ExpectUpToDisable(runner_, client_);
  EXPECT_CALL(runner_, Quiet("apt-get update")).WillOnce(Return(Ok()));
  EXPECT_CALL(runner_, Run(kUpgrade)).WillOnce(Return(Ok()));
  EXPECT_CALL(runner_, Run("apt-get autoremove -y")).WillOnce(Return(Ok()));
  // A failed scan costs only the details: the close goes ahead with the default comment, the
  // outcome stays "updated", and the CVE lines are left out of the metrics instead of being
  // written as 0, which would read as a result.
  EXPECT_CALL(exporter_, TriggerScan()).WillOnce(Return(util::Fail("connection refused")));
  EXPECT_CALL(client_,
              CloseServiceWindow("manual", kCertname, "Europe/Berlin", "server has been updated"))
      .WillOnce(Return(util::Error()));
  EXPECT_CALL(runner_, Quiet(kEnable)).Times(2).WillRepeatedly(Return(Ok()));
  EXPECT_FALSE(Run());
  EXPECT_TRUE(
      Logged("level=ERROR msg=\"failed to trigger post-update vulnerability scan\" "
             "error=\"connection refused\""));
  EXPECT_EQ(Outcome(), "updated");
  EXPECT_FALSE(MetricsHave("cves"));  // no scan, no counts
}

TEST_F(SystemUpdateTest, CloseFailsNoKernelCheckEnablesOnce) {
  ExpectUpToDisable(runner_, client_);
  EXPECT_CALL(runner_, Quiet("apt-get update")).WillOnce(Return(Ok()));
  EXPECT_CALL(runner_, Run(kUpgrade)).WillOnce(Return(Ok()));
  EXPECT_CALL(runner_, Run("apt-get autoremove -y")).WillOnce(Return(Ok()));
  EXPECT_CALL(exporter_, TriggerScan()).WillOnce(Return(ExampleScan()));
  // A window that could not be closed ends the run before the first enable, the kernel check and
  // the restart scan. That leaves the enable at return as the only one, and the outcome names the
  // close although the packages were upgraded.
  EXPECT_CALL(client_, CloseServiceWindow(_, _, _, _))
      .WillOnce(Return(util::Error("failed to get timezone")));
  EXPECT_CALL(runner_, Quiet(kEnable)).WillOnce(Return(Ok()));
  EXPECT_FALSE(Run());
  EXPECT_TRUE(
      Logged("level=ERROR msg=\"unable to close the service window\" "
             "error=\"failed to get timezone\""));
  EXPECT_EQ(order_.back(), "lock look");  // no kernel check
  EXPECT_EQ(Count(Log(), "msg=\"ending system-update\""), 1);
  EXPECT_EQ(Outcome(), "window_close_failed");
  // Nor a restart check: the lines are left out.
  EXPECT_EQ(restartScans_, 0);
  EXPECT_FALSE(MetricsHave("need_restart"));
}

TEST_F(SystemUpdateTest, EnableFailureIsLoggedAndTheRunGoesOn) {
  ExpectUpToDisable(runner_, client_);
  EXPECT_CALL(runner_, Quiet("apt-get update")).WillOnce(Return(Ok()));
  EXPECT_CALL(runner_, Run(kUpgrade)).WillOnce(Return(Ok()));
  EXPECT_CALL(runner_, Run("apt-get autoremove -y")).WillOnce(Return(Ok()));
  EXPECT_CALL(exporter_, TriggerScan()).WillOnce(Return(ExampleScan()));
  EXPECT_CALL(client_, CloseServiceWindow(_, _, _, _)).WillOnce(Return(util::Error()));
  // The first enable fails to start and the second works. Neither stops the run: the kernel check
  // still follows, and both cleanups log their end, so the count of 2 holds despite the failure.
  EXPECT_CALL(runner_, Quiet(kEnable))
      .WillOnce(Return(NotStarted("fork/exec puppet: not found")))
      .WillOnce(Return(Ok()));
  EXPECT_FALSE(Run());
  EXPECT_TRUE(
      Logged("level=ERROR msg=\"unable to remove agent disable file and enable puppet "
             "agent\" error=\"failed to enable puppet agent: fork/exec puppet: not found\""));
  EXPECT_EQ(order_.back(), "kernel check");
  EXPECT_EQ(Count(Log(), "msg=\"ending system-update\""), 2);
}

TEST_F(SystemUpdateTest, KernelCheckFailureIsLogged) {
  ExpectDebianRun();
  // The packages are upgraded and the window closed by the time the kernel is checked, so a
  // failure there is logged and leaves the outcome at "updated".
  kernelErr_ = util::Error("disk space is low: /boot has 5 bytes of space left, exiting");
  EXPECT_FALSE(Run());
  EXPECT_TRUE(
      Logged("level=ERROR msg=\"unable to check kernel and reboot\" error=\"disk space is "
             "low: /boot has 5 bytes of space left, exiting\""));
  EXPECT_EQ(Outcome(), "updated");
}

// The metrics file of a run that reboots is written before the reboot is
// requested (the shutdown ends the process during the wait); one that does
// not reboot into a newer kernel says a reboot is required.
TEST_F(SystemUpdateTest, RebootRequiredFollowsTheKernelDecision) {
  struct row {
    sys::KernelDecision decision;
    util::Error kernelErr;
    const char* want;
    std::size_t writtenByCheck;
  };
  // A newer kernel without a reboot is what makes reboot_required 1. When the run does reboot, the
  // value is 0, since the file describes the host as it will be afterwards, and it must already be
  // written when the check returns, hence the 1 in the last column.
  const row rows[] = {
      {{false, false}, {}, "tarnwick_system_update_reboot_required 0\n", 0},
      {{true, false}, {}, "tarnwick_system_update_reboot_required 1\n", 0},  // --no-reboot, disk
      {{true, true}, {}, "tarnwick_system_update_reboot_required 0\n", 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.want);
    // The vector outlives a case, while Outcome() accepts one file only. The commands are verified
    // here as well, so that a missing one is reported under the case it belongs to and nothing
    // carries over into the next.
    metrics_.clear();
    ::testing::Mock::VerifyAndClearExpectations(&runner_);
    ExpectDebianRun();
    kernelDecision_ = r.decision;
    std::size_t atCheck = 0;
    SystemUpdateDeps d = Deps();
    // A copy of the fixture's check is taken before the field is replaced, so that the wrapper can
    // call it without calling itself. Counting the files right after it returns tells a file
    // written from inside the decision callback from one written at the end of the run.
    auto check = d.checkKernelAndReboot;
    d.checkKernelAndReboot = [&](shell::Runner& rn, bool nr,
                                 const std::function<void(sys::KernelDecision)>& decided) {
      util::Error e = check(rn, nr, decided);
      atCheck = metrics_.size();
      return e;
    };
    EXPECT_FALSE(systemUpdateWith(std::move(d), cfg_));
    EXPECT_EQ(atCheck, r.writtenByCheck);
    EXPECT_EQ(Outcome(), "updated");
    EXPECT_TRUE(MetricsHave(r.want));
  }
}

// Without a reboot, processes still running replaced code are reported
// after the kernel check: one WARN, the counts in the metrics file, and
// nothing else changes.
TEST_F(SystemUpdateTest, ProcessesRunningReplacedCodeAreReportedOnly) {
  ExpectDebianRun(nullptr, [&](const std::string&) {
    order_.push_back("enable");
    return Ok();
  });
  cfg_.NoReboot = true;
  kernelDecision_ = sys::KernelDecision{true, false};
  // Three processes in two units, so the metrics say 2 services and 3 processes. The units are
  // listed out of alphabetical order and nginx twice, yet the warning must name "nginx.service,
  // ssh.service", sorted and without the repeat.
  restartScan_ = sys::RestartScan{{{812, "ssh.service", {"/usr/lib/x86_64-linux-gnu/libssl.so.3"}},
                                   {901, "nginx.service", {"/usr/sbin/nginx"}},
                                   {902, "nginx.service", {"/usr/sbin/nginx"}}}};
  SystemUpdateDeps d = Deps();
  // Replaced to mark the place of the scan, which has to come after the kernel check and before
  // the last enable. A newer kernel that is not booted must not add a warning of its own, as
  // exactly one is expected.
  d.scanRestart = [&] {
    order_.push_back("restart scan");
    return restartScan_;
  };
  EXPECT_FALSE(systemUpdateWith(std::move(d), cfg_));
  EXPECT_EQ(order_, (std::vector<std::string>{"lock look", "lock look", "enable",
                                              "kernel check (no reboot)", "restart scan",
                                              "enable"}));
  const std::string warn =
      "level=WARN msg=\"services still run replaced libraries, restart them or reboot\" "
      "units=\"nginx.service, ssh.service\"";
  EXPECT_TRUE(Logged(warn)) << Log();
  EXPECT_EQ(Count(Log(), "level=WARN"), 1) << Log();
  EXPECT_FALSE(HasRecord(Log(), "level=ERROR")) << Log();
  EXPECT_EQ(Outcome(), "updated");
  EXPECT_TRUE(MetricsHave("tarnwick_system_update_services_need_restart 2\n"));
  EXPECT_TRUE(MetricsHave("tarnwick_system_update_processes_need_restart 3\n"));
  EXPECT_TRUE(MetricsHave("tarnwick_system_update_reboot_required 1\n"));
}

// The restart counts: what the check found when the run does not reboot
// (also after a failed kernel check), zero when it reboots, absent when the
// processes could not be listed.
TEST_F(SystemUpdateTest, RestartCountsFollowTheKernelDecisionAndTheScan) {
  // A process that belongs to no unit still counts: its label fills the place of the unit, so a
  // single such process gives 1 service and 1 process.
  const sys::RestartScan oneStale{{{77, "outside a service (sleep)", {"/usr/lib/libz.so.1"}}}};
  struct row {
    const char* name;
    sys::KernelDecision decision;
    util::Error kernelErr;
    std::optional<sys::RestartScan> scan;
    const char* services;  // nullptr: both lines absent
    const char* processes;
    bool warned;
  };
  const row rows[] = {
      {"same kernel, clean", {false, false}, {}, sys::RestartScan{}, "0", "0", false},
      {"same kernel, stale", {false, false}, {}, oneStale, "1", "1", true},
      {"no reboot", {true, false}, {}, oneStale, "1", "1", true},
      {"disk guard", {true, false}, util::Error("disk space is low: x"), oneStale, "1", "1", true},
      // The file goes out before the reboot; a reboot that did not take
      // effect leaves it as it was.
      {"rebooting", {true, true}, {}, oneStale, "0", "0", true},
      {"processes not listed", {true, false}, {}, std::nullopt, nullptr, nullptr, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    metrics_.clear();
    // Clears the records of the case before. Otherwise its warning would still be found in a case
    // that expects none.
    log_.str("");
    ::testing::Mock::VerifyAndClearExpectations(&runner_);
    ExpectDebianRun();
    kernelDecision_ = r.decision;
    kernelErr_ = r.kernelErr;
    restartScan_ = r.scan;
    EXPECT_FALSE(Run());
    EXPECT_EQ(Outcome(), "updated");
    if (r.services) {
      EXPECT_TRUE(MetricsHave(std::string("tarnwick_system_update_services_need_restart ") +
                              r.services + "\n"))
          << metrics_.back();
      EXPECT_TRUE(MetricsHave(std::string("tarnwick_system_update_processes_need_restart ") +
                              r.processes + "\n"))
          << metrics_.back();
    } else {
      EXPECT_FALSE(MetricsHave("need_restart")) << metrics_.back();
    }
    EXPECT_EQ(Logged("msg=\"services still run replaced libraries, restart them or reboot\" "
                     "units=\"outside a service (sleep)\""),
              r.warned)
        << Log();
  }
}

// --- The RHEL and SLES families ---------------------------------------------

const char* const kRpmCa = "rpm -q ca-certificates openssl";
const char* const kSlesCa =
    "rpm -q ca-certificates openssl ca-certificates-cacert ca-certificates-mozilla";
// The alias and the name differ on purpose. The refresh command must use the alias,
// SLE-Module-Basesystem, which is the one expected in the zypper command lines.
const char* const kOneRepo =
    "<stream>\n<repo-list>\n<repo alias=\"SLE-Module-Basesystem\" name=\"Basesystem\" "
    "enabled=\"1\" autorefresh=\"1\">\n</repo>\n</repo-list>\n</stream>\n";
// Two enabled repositories let the tests fail one of them, "expired", and tell a partly failed
// refresh, after which the run goes on, from one where nothing could be refreshed.
const char* const kTwoRepos =
    "<stream>\n<repo-list>\n<repo alias=\"base\" name=\"Base\" enabled=\"1\">\n</repo>\n"
    "<repo alias=\"expired\" name=\"Expired\" enabled=\"1\">\n</repo>\n</repo-list>\n</stream>\n";

shell::Result WithOutput(shell::Result r, std::string output) {
  r.Output = std::move(output);
  return r;
}

// Oracle Linux is updated exactly as RHEL is; before, its run closed the
// window over an update that never ran.
TEST_F(SystemUpdateTest, OracleLinuxIsUpdatedAsRhelIs) {
  // Shadows the fixture's ID for this test. The expected commands are the yum ones, and neither an
  // "unknown distribution" record nor an error may appear, so closing the window really follows an
  // update.
  ScopedEnv id("ID", "ol");
  {
    InSequence seq;
    EXPECT_CALL(client_, GetServiceWindowStatus()).WillOnce(Return(Window(true)));
    EXPECT_CALL(runner_, Quiet("yum repolist")).WillOnce(Return(Ok()));
    EXPECT_CALL(runner_, Quiet(kRpmCa)).WillOnce(Return(Ok()));
    EXPECT_CALL(runner_, Run("echo lock file not found")).WillOnce(Return(Ok()));
    EXPECT_CALL(runner_, Run(std::string(kNoop) + " --environment master")).WillOnce(Return(Ok()));
    EXPECT_CALL(runner_, Quiet(kDisable)).WillOnce(Return(Ok()));
    EXPECT_CALL(runner_, Quiet("yum makecache --refresh")).WillOnce(Return(Ok()));
    EXPECT_CALL(runner_, Capture(sys::kDnfDuplicates)).WillOnce(Return(Ok()));
    EXPECT_CALL(runner_, Run("yum update -y")).WillOnce(Return(Ok()));
    EXPECT_CALL(exporter_, TriggerScan()).WillOnce(Return(ExampleScan()));
    EXPECT_CALL(client_, CloseServiceWindow("manual", kCertname, "Europe/Berlin", kExampleComment))
        .WillOnce(Return(util::Error()));
  }
  // Stands outside the sequence, like the reboot question after it: how often they run is checked
  // here, but not their place among the other commands.
  EXPECT_CALL(runner_, Quiet(kEnable)).Times(2).WillRepeatedly(Return(Ok()));
  EXPECT_CALL(runner_, Capture("dnf needs-restarting -r")).WillOnce(Return(Ok()));
  EXPECT_FALSE(Run());
  EXPECT_FALSE(Logged("unknown distribution")) << Log();
  EXPECT_FALSE(HasRecord(Log(), "level=ERROR")) << Log();
  EXPECT_EQ(Outcome(), "updated");
  EXPECT_TRUE(MetricsHave("tarnwick_system_update_reboot_recommended 0\n"));
}

// After a glibc update dnf wants a reboot: said and counted, but the
// program reboots only for a newer kernel.
TEST_F(SystemUpdateTest, TheDistributionsRebootHintIsReportedOnly) {
  ScopedEnv id("ID", "rocky");
  // With the agent left to the operator, its commands drop out of the run and the sequence can
  // concentrate on the packages and the reboot question.
  disableLock_ = {agentDisable::ByOperator};
  kernelDecision_ = sys::KernelDecision{false, false};
  {
    InSequence seq;
    EXPECT_CALL(client_, GetServiceWindowStatus()).WillOnce(Return(Window(true)));
    EXPECT_CALL(runner_, Quiet("yum repolist")).WillOnce(Return(Ok()));
    EXPECT_CALL(runner_, Quiet(kRpmCa)).WillOnce(Return(Ok()));
    EXPECT_CALL(runner_, Quiet("yum makecache --refresh")).WillOnce(Return(Ok()));
    EXPECT_CALL(runner_, Capture(sys::kDnfDuplicates)).WillOnce(Return(Ok()));
    EXPECT_CALL(runner_, Run("yum update -y")).WillOnce(Return(Ok()));
    EXPECT_CALL(exporter_, TriggerScan()).WillOnce(Return(ExampleScan()));
    EXPECT_CALL(client_, CloseServiceWindow(_, _, _, _)).WillOnce(Return(util::Error()));
    // dnf answers the question with its exit status, and 1 means that a reboot is needed. The
    // package names in the warning are taken from the starred lines, here glibc and dbus-broker;
    // the sentences around them must not end up in the list.
    EXPECT_CALL(runner_, Capture("dnf needs-restarting -r"))
        .WillOnce(Return(WithOutput(Exited(1),
                                    "Core libraries or services have been updated since boot-up:\n"
                                    "  * glibc\n  * dbus-broker\n\nReboot is required to fully "
                                    "utilize these updates.\n")));
  }
  EXPECT_FALSE(Run());
  // No lock look is recorded on this family: the wait through packageLock is not used for the yum
  // commands.
  EXPECT_EQ(order_, (std::vector<std::string>{"kernel check"}));
  EXPECT_TRUE(Logged("level=WARN msg=\"the distribution recommends a reboot\" source=\"dnf "
                     "needs-restarting -r\" packages=\"glibc, dbus-broker\""))
      << Log();
  EXPECT_EQ(Outcome(), "updated");
  EXPECT_TRUE(MetricsHave("tarnwick_system_update_reboot_recommended 1\n"));
  // Two separate values: the distribution's advice sets reboot_recommended, while reboot_required
  // follows the kernel decision alone, which is {false, false} here.
  EXPECT_TRUE(MetricsHave("tarnwick_system_update_reboot_required 0\n"));
}

// reboot_recommended: what the distribution said after a run that got to
// the kernel check and did not reboot; absent otherwise (the file of a run
// that reboots is written before the reboot is asked for).
TEST_F(SystemUpdateTest, RebootRecommendedOnlyAfterTheKernelCheckWithoutAReboot) {
  struct row {
    const char* name;
    bool flag;
    bool updateFails;
    sys::KernelDecision decision;
    const char* want;  // nullptr: absent
  };
  const row rows[] = {
      {"flag", true, false, {false, false}, "tarnwick_system_update_reboot_recommended 1\n"},
      {"no flag", false, false, {false, false}, "tarnwick_system_update_reboot_recommended 0\n"},
      {"newer kernel, --no-reboot", true, false, {true, false},
       "tarnwick_system_update_reboot_recommended 1\n"},
      {"rebooting", true, false, {true, true}, nullptr},
      {"update failed", true, true, {false, false}, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    metrics_.clear();
    log_.str("");
    ::testing::Mock::VerifyAndClearExpectations(&runner_);
    // The flag file belongs to the fixture and would survive into the next case, so it is removed
    // first and written again where the case asks for it. The list names libc6 twice, and the
    // warning must show it once.
    std::filesystem::remove(rebootRequired());
    if (r.flag) WriteRebootRequired("libc6\nlibc6\nsystemd\n");
    kernelDecision_ = r.decision;
    // The failed upgrade ends the run before the kernel check, so neither the metrics line nor the
    // warning may appear although the flag file is there.
    if (r.updateFails) {
      ExpectUpToDisable(runner_, client_);
      EXPECT_CALL(runner_, Quiet("apt-get update")).WillOnce(Return(Ok()));
      EXPECT_CALL(runner_, Run(kUpgrade)).WillOnce(Return(Exited(100)));
      EXPECT_CALL(runner_, Quiet(kEnable)).WillOnce(Return(Ok()));
    } else {
      ExpectDebianRun();
    }
    EXPECT_FALSE(Run());
    // Asserted and not just expected, because the lines below read the last element and must not
    // do so on an empty vector.
    ASSERT_EQ(metrics_.size(), 1u);
    if (r.want) {
      EXPECT_TRUE(MetricsHave(r.want)) << metrics_.back();
    } else {
      EXPECT_THAT(metrics_.back(), ::testing::Not(HasSubstr("reboot_recommended")));
    }
    const bool warned = Logged("level=WARN msg=\"the distribution recommends a reboot\" "
                               "source=" + rebootRequired() + " packages=\"libc6, systemd\"");
    // A reboot that was asked for and did not happen is no reboot either.
    EXPECT_EQ(warned, r.flag && !r.updateFails) << Log();
  }
}

TEST_F(SystemUpdateTest, TurrisOSAcceptsExitCode4AndClosesTheWindow) {
  ScopedEnv id("ID", "turrisos");
  {
    InSequence seq;
    EXPECT_CALL(client_, GetServiceWindowStatus()).WillOnce(Return(Window(true)));
    EXPECT_CALL(runner_, Quiet("opkg update")).WillOnce(Return(Ok()));
    EXPECT_CALL(runner_, Quiet("opkg list-installed ca-certificates openssl"))
        .WillOnce(Return(Ok()));
    EXPECT_CALL(runner_, Run("echo lock file not found")).WillOnce(Return(Ok()));
    // Exit code 4 fails the pre-flight run on Debian but is accepted on this distribution, so the
    // run goes on to the disable, the scan and the close. No package command is expected between
    // them.
    EXPECT_CALL(runner_, Run(std::string(kNoop) + " --environment master"))
        .WillOnce(Return(Exited(4)));
    EXPECT_CALL(runner_, Quiet(kDisable)).WillOnce(Return(Ok()));
    EXPECT_CALL(exporter_, TriggerScan()).WillOnce(Return(ExampleScan()));
    EXPECT_CALL(client_, CloseServiceWindow(_, _, _, kExampleComment))
        .WillOnce(Return(util::Error()));
    EXPECT_CALL(runner_, Quiet(kEnable)).Times(2).WillRepeatedly(Return(Ok()));
  }
  EXPECT_FALSE(Run());
  // Its own updater updates it; it has no reboot signal to ask.
  EXPECT_TRUE(Logged("level=ERROR msg=\"unknown distribution\" distribution=turrisos"));
  EXPECT_THAT(metrics_.back(), ::testing::Not(HasSubstr("reboot_recommended")));
}

TEST_F(SystemUpdateTest, SlesGivesZypperItsLockTimeout) {
  ScopedEnv id("ID", "sles");
  disableLock_ = {agentDisable::ByOperator};
  std::vector<std::string> calls;
  // Builds an action that answers with a given result and notes the command together with the lock
  // timeout it would inherit, "-" when unset. The result is captured by copy because the action
  // outlives the call that makes it, while calls is shared by all of them.
  auto note = [&](const shell::Result& r) {
    return [&calls, r](const std::string& command) {
      const char* v = std::getenv("ZYPP_LOCK_TIMEOUT");
      calls.push_back(command + " | " + (v ? v : "-"));
      return r;
    };
  };
  {
    InSequence seq;
    EXPECT_CALL(client_, GetServiceWindowStatus()).WillOnce(Return(Window(true)));
    // Wildcards are enough for the zypper commands, since their exact text is compared through
    // calls at the end. The sequence still decides which expectation answers which call, as a
    // later one cannot match before its predecessors are done.
    EXPECT_CALL(runner_, Capture(_)).WillOnce(note(Ok(kOneRepo)));
    EXPECT_CALL(runner_, Quiet("zypper --non-interactive refresh SLE-Module-Basesystem"))
        .WillOnce(note(Ok()));
    EXPECT_CALL(runner_, Quiet(kSlesCa)).WillOnce(Return(Ok()));
    EXPECT_CALL(runner_, Capture(_)).WillOnce(note(Ok(kOneRepo)));
    EXPECT_CALL(runner_, Quiet(_)).WillOnce(note(Ok()));
    EXPECT_CALL(runner_, Capture(_)).WillOnce(note(Ok()));
    EXPECT_CALL(exporter_, TriggerScan()).WillOnce(Return(ExampleScan()));
    EXPECT_CALL(client_, CloseServiceWindow(_, _, _, _)).WillOnce(Return(util::Error()));
    // zypper uses 102 to say that a reboot is needed, so this exit status is an answer and not a
    // failure, and it sets reboot_recommended to 1.
    EXPECT_CALL(runner_, Quiet(_)).WillOnce(note(Exited(102)));
  }
  EXPECT_FALSE(Run());
  // Every zypper command line is non-interactive and waits for zypper's
  // own lock; the update agrees to licenses.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "zypper --non-interactive --xmlout repos | 600",
                       "zypper --non-interactive refresh SLE-Module-Basesystem | 600",
                       "zypper --non-interactive --xmlout repos | 600",
                       "zypper --non-interactive refresh SLE-Module-Basesystem | 600",
                       "zypper --non-interactive update -y --auto-agree-with-licenses | 600",
                       "zypper --non-interactive needs-rebooting | 600",
                   }));
  EXPECT_TRUE(order_ == std::vector<std::string>{"kernel check"});  // zypper waits itself
  EXPECT_TRUE(Logged("level=WARN msg=\"the distribution recommends a reboot\" "
                     "source=\"zypper --non-interactive needs-rebooting\""));
  EXPECT_TRUE(MetricsHave("tarnwick_system_update_reboot_recommended 1\n"));
}

// zypper's informational exit statuses are a successful update: the window
// is closed; 106 and 107 say what was skipped or failed.
TEST_F(SystemUpdateTest, SlesInformationalStatusesCloseTheWindow) {
  struct row {
    std::int64_t code;
    const char* warn;  // nullptr: no WARN
  };
  const row rows[] = {
      {102, nullptr},
      {106, "level=WARN msg=\"the update skipped repositories that could not be refreshed\" "
            "repositories=expired"},
      {107, "level=WARN msg=\"the packages were installed but some of their scripts failed\" "
            "scripts=%post(tw-post-1.1-1.noarch)"},
  };
  ScopedEnv id("ID", "sles");
  disableLock_ = {agentDisable::ByOperator};
  for (const row& r : rows) {
    SCOPED_TRACE(r.code);
    metrics_.clear();
    log_.str("");
    ::testing::Mock::VerifyAndClearExpectations(&runner_);
    {
      InSequence seq;
      EXPECT_CALL(client_, GetServiceWindowStatus()).WillOnce(Return(Window(true)));
      // The repositories are refreshed twice, first in the repository step and again in the update
      // itself; the certificate query sits between the two. One repository fails both times, and a
      // run with the other one refreshed must carry on.
      for (int refresh = 0; refresh < 2; ++refresh) {
        EXPECT_CALL(runner_, Capture(sys::kZypperRepos)).WillOnce(Return(Ok(kTwoRepos)));
        EXPECT_CALL(runner_, Quiet("zypper --non-interactive refresh base")).WillOnce(Return(Ok()));
        EXPECT_CALL(runner_, Quiet("zypper --non-interactive refresh expired"))
            .WillOnce(Return(Exited(4)));
        if (refresh == 0) EXPECT_CALL(runner_, Quiet(kSlesCa)).WillOnce(Return(Ok()));
      }
      // All three cases get the same output, so it is the exit status that differs. For 107 the
      // name of the failed script in the warning is picked out of the scriptlet line, without the
      // exit status that follows it.
      EXPECT_CALL(runner_, Capture(sys::kZypperUpdate))
          .WillOnce(Return(WithOutput(
              Exited(r.code), "warning: %post(tw-post-1.1-1.noarch) scriptlet failed, exit status 1\n")));
      EXPECT_CALL(exporter_, TriggerScan()).WillOnce(Return(ExampleScan()));
      EXPECT_CALL(client_, CloseServiceWindow(_, _, _, kExampleComment))
          .WillOnce(Return(util::Error()));
      EXPECT_CALL(runner_, Quiet("zypper --non-interactive needs-rebooting"))
          .WillOnce(Return(Ok()));
    }
    EXPECT_FALSE(Run());
    EXPECT_EQ(Outcome(), "updated");
    EXPECT_TRUE(Logged("level=WARN msg=\"some repositories could not be refreshed, going on "
                       "without them\" repositories=expired"))
        << Log();
    if (r.warn) EXPECT_TRUE(Logged(r.warn)) << Log();
    EXPECT_FALSE(HasRecord(Log(), "level=ERROR")) << Log();
  }
}

// No repository reachable: the run fails before any update, as a refresh
// that fails always did, and is never reported as updated.
TEST_F(SystemUpdateTest, SlesWithNoRepositoryRefreshedStopsBeforeTheUpdate) {
  ScopedEnv id("ID", "sles");
  {
    InSequence seq;
    EXPECT_CALL(client_, GetServiceWindowStatus()).WillOnce(Return(Window(true)));
    EXPECT_CALL(runner_, Capture(sys::kZypperRepos)).WillOnce(Return(Ok(kTwoRepos)));
    EXPECT_CALL(runner_, Quiet("zypper --non-interactive refresh base")).WillOnce(Return(Exited(4)));
    EXPECT_CALL(runner_, Quiet("zypper --non-interactive refresh expired"))
        .WillOnce(Return(Exited(4)));
  }
  // With both refreshes failed the run stops before the certificate query, and the error comes
  // back to the caller. Its text lists the aliases that failed, in the order of the repository
  // list, and the exit status.
  util::Error err = Run();
  EXPECT_EQ(err.Text(),
            "unable to update repository: no repository could be refreshed (base, expired): exit "
            "status 4");
  EXPECT_EQ(Outcome(), "repositories_failed");
}

// --- Pieces -----------------------------------------------------------------

TEST_F(SystemUpdateTest, CommentOfThePartsExample) {
  EXPECT_CALL(exporter_, TriggerScan()).WillOnce(Return(ExampleScan()));
  EXPECT_EQ(buildPostUpdateComment(exporter_),
            "server updated, 15/25 CVEs fixed (critical: 2/3, high: 3/5, medium: 4/7, low: 6/10), "
            "10 remaining");
  EXPECT_TRUE(
      Logged("level=INFO msg=\"post-update scan completed\" comment=\"server updated, "
             "15/25 CVEs fixed (critical: 2/3, high: 3/5, medium: 4/7, low: 6/10), "
             "10 remaining\""));
}

TEST_F(SystemUpdateTest, CommentWhenTheScanReportsFailure) {
  security::ScanResponse r = ExampleScan();
  // The counts are still filled in, which makes the point: a scan that reports failure must not
  // have its numbers published, so the default comment is used.
  r.Success = false;
  r.Error = "trivy db download failed";
  EXPECT_CALL(exporter_, TriggerScan()).WillOnce(Return(r));
  EXPECT_EQ(buildPostUpdateComment(exporter_), "server has been updated");
  EXPECT_TRUE(
      Logged("level=WARN msg=\"post-update scan returned failure\" "
             "error=\"trivy db download failed\""));
}

TEST_F(SystemUpdateTest, CommentPrintsSignedNumbers) {
  security::ScanResponse r;
  r.Success = true;
  // A negative count, as when an update brings more CVEs than it fixes, is printed with its sign.
  // The remaining total of 9000000000 does not fit in 32 bits and would come out wrong if it were
  // narrowed on the way.
  r.CVEsFixed = -1;
  r.TotalCVEs = 9000000000;
  EXPECT_CALL(exporter_, TriggerScan()).WillOnce(Return(r));
  EXPECT_EQ(buildPostUpdateComment(exporter_),
            "server updated, -1/0 CVEs fixed (critical: 0/0, high: 0/0, medium: 0/0, low: 0/0), "
            "9000000000 remaining");
}

TEST_F(SystemUpdateTest, EnvironmentPinnedByAnAutomaticWindow) {
  std::optional<api::ServiceWindow> w = Automatic("feature-x.1");
  // Both the hyphen and the dot become underscores, so "feature-x.1" turns into "feature_x_1". The
  // strict client has no expectation here, which proves that a pinned tag spares the API request.
  EXPECT_EQ(resolveSystemUpdateEnvironment(client_, kCertname, w, false), "feature_x_1");
  EXPECT_TRUE(
      Logged("level=INFO msg=\"using the environment pinned by the automatic service "
             "window\" environment=feature_x_1"));
}

TEST_F(SystemUpdateTest, AutomaticWindowWithoutTagAsksTheAPI) {
  std::optional<api::ServiceWindow> w = Automatic("");
  EXPECT_CALL(client_, GetServerEnvironment(kCertname))
      .WillOnce(Return(util::Expected<std::string>("production")));
  EXPECT_EQ(resolveSystemUpdateEnvironment(client_, kCertname, w, false), "production");
  EXPECT_TRUE(
      Logged("level=WARN msg=\"the automatic service window pinned no tarnwick tag, "
             "asking the API for the environment\""));
}

TEST_F(SystemUpdateTest, ManualOrAbsentWindowAsksTheAPIQuietly) {
  // The two answers are given in order. The empty one, for the manual window, falls back to
  // "master", and "staging", for no window at all, is used as it is.
  EXPECT_CALL(client_, GetServerEnvironment(kCertname))
      .WillOnce(Return(util::Expected<std::string>("")))
      .WillOnce(Return(util::Expected<std::string>("staging")));
  std::optional<api::ServiceWindow> manual = Window(true);
  // The manual window carries a tag too, to show that the window's type decides whether a pin
  // counts, and not the presence of the tag.
  manual->Linux = api::LinuxWindowDetails{"pinned", false};
  EXPECT_EQ(resolveSystemUpdateEnvironment(client_, kCertname, manual, false), "master");
  EXPECT_EQ(resolveSystemUpdateEnvironment(client_, kCertname, std::nullopt, false), "staging");
  EXPECT_FALSE(Logged("pinned no tarnwick tag"));
}

TEST_F(SystemUpdateTest, OpensourceIgnoresThePinAndTheAPI) {
  std::optional<api::ServiceWindow> w = Automatic("feature-x.1");
  EXPECT_EQ(resolveSystemUpdateEnvironment(client_, kCertname, w, true), "master");
}

TEST_F(SystemUpdateTest, TheAgentRunsInThePinnedEnvironment) {
  {
    InSequence seq;
    // The tag keeps its capital letter, so the agent is expected to run in "Prod". No request for
    // the server's environment is expected, and the exit code 1 ends the run once the command has
    // been seen.
    EXPECT_CALL(client_, GetServiceWindowStatus()).WillOnce(Return(Automatic("Prod")));
    ExpectRepositoriesReady();
    EXPECT_CALL(client_, GetCustomerSettings("acme")).WillOnce(Return(Settings()));
    EXPECT_CALL(runner_, Run(std::string(kNoop) + " --environment Prod")).WillOnce(Return(Exited(1)));
  }
  cfg_.Opensource = false;
  EXPECT_CALL(client_, NotifyInstallScriptFailure(_)).Times(::testing::AnyNumber());
  EXPECT_FALSE(Run());
}

TEST_F(SystemUpdateTest, HandlePuppetRunJudgesTheExitCode) {
  // Built without a collector connection and in open-source mode, so that the command goes to the
  // mocked runner. No echo is expected: waiting for a running agent is not part of
  // HandlePuppetRun.
  puppet::Service s(runner_, std::nullopt, client_, kCertname, "", true, agentPlatform());
  EXPECT_CALL(runner_, Run(std::string(kNoop) + " --environment master"))
      .WillOnce(Return(Exited(6)))
      .WillOnce(Return(Exited(4)));
  EXPECT_FALSE(HandlePuppetRun(s, "master"));
  EXPECT_TRUE(
      Logged("level=INFO msg=\"everything is fine with puppet agent run, let's continue.\""));
  EXPECT_EQ(HandlePuppetRun(s, "master").Text(), "puppet failed with exit code: 4");
  EXPECT_TRUE(Logged("level=ERROR msg=\"puppet failed, aborting.\" exit_code=4"));
}

// --- One run at a time, and an agent left disabled --------------------------

// A second run while one holds the run lock changes nothing: no request, no
// command, no metrics file; the error ends the process with status 1.
TEST_F(SystemUpdateTest, ARunThatFindsTheRunLockHeldDoesNothing) {
  runLock_ = []() -> util::Expected<util::FileLock> {
    // The cause is what stops the run. A lock error that carries ErrAnotherUpdate means that
    // another update is alive, whereas a lock that cannot be taken for some other reason lets the
    // run go on, as the next test shows.
    return util::Fail(util::Error::WithCause("another system-update is running (pid 4242)",
                                             ErrAnotherUpdate));
  };
  util::Error err = Run();
  EXPECT_EQ(err.Text(), "another system-update is running (pid 4242)");
  EXPECT_TRUE(metrics_.empty());
  EXPECT_FALSE(Logged("starting system-update"));
}

// Without a lock to take (no /run), the update goes on as before, but an
// agent disabled with the program's reason is not touched: another run may
// be under way.
TEST_F(SystemUpdateTest, WithoutTheRunLockTheUpdateGoesOnAndHealsNothing) {
  runLock_ = []() -> util::Expected<util::FileLock> {
    return util::Fail("open /run/tarnwick-cli-system-update.lock: no such file or directory");
  };
  // The disable looks like the program's own, yet it is left alone: without the lock nobody can
  // tell a dead run from one still working, and enabling the agent could disturb the latter. The
  // run then treats the agent as if an operator had disabled it.
  disableLock_ = {agentDisable::ByUs};
  EXPECT_CALL(client_, GetServiceWindowStatus()).WillOnce(Return(Window(false)));
  EXPECT_FALSE(Run());
  EXPECT_TRUE(Logged("level=WARN msg=\"unable to take the system-update lock, going on without "
                     "it\" error=\"open /run/tarnwick-cli-system-update.lock: no such file"));
  EXPECT_TRUE(Logged("level=WARN msg=\"openvox agent was disabled before system-update"));
  EXPECT_EQ(Outcome(), "window_inactive");
  EXPECT_TRUE(MetricsHave("tarnwick_system_update_agent_reenabled_after_dead_run 0\n"));
}

// The program's own reason left behind is healed before the window is read,
// and the run goes on as one that found the agent enabled; any other lock
// is an operator's and left alone.
struct HealCase {
  const char* name;
  agentDisableLock lock;
  bool open;         // the window
  bool enableWorks;  // the heal's enable removes the lock
  bool healed;       // the heal's enable runs
  const char* outcome;
  const char* reenabled;
  const char* leftDisabled;
  const char* record;  // "" for none
};

class HealTest : public SystemUpdateTest, public ::testing::WithParamInterface<HealCase> {};

TEST_P(HealTest, OnlyTheProgramsOwnDisableIsHealed) {
  const HealCase& c = GetParam();
  disableLock_ = c.lock;
  auto heal = [this, &c](const std::string&) {
    order_.push_back("heal");
    // Mimics the lock file that a working enable removes. When it stays, the command has reported
    // success while the agent is still disabled, which the run must notice by reading the lock
    // again.
    if (c.enableWorks) disableLock_ = {};
    return Ok();
  };
  // Whether the run should see an enabled agent once healing is over. For OursButTheEnableLeavesIt
  // the heal runs but does not help, so the value is false and the run must skip the agent steps,
  // just as for an operator's disable.
  const bool enabled = c.lock.kind == agentDisable::Enabled || (c.healed && c.enableWorks);
  if (c.open && enabled) {
    ExpectDebianRun(nullptr, nullptr, c.healed ? heal : Action());
  } else {
    InSequence seq;
    // First in the sequence, so the heal has to happen before the window is even read. An agent
    // left disabled by a dead run is thus enabled again also on a host whose window is inactive.
    if (c.healed) EXPECT_CALL(runner_, Quiet(kEnable)).WillOnce(heal);
    EXPECT_CALL(client_, GetServiceWindowStatus()).WillOnce(Return(Window(c.open)));
    if (c.open) {
      // The agent stays as found: packages, scan and window only.
      ExpectRepositoriesReady();
      ExpectPackagesScanAndClose();
    }
  }
  EXPECT_FALSE(Run());
  EXPECT_EQ(Logged("level=WARN msg=\"the agent was left disabled by an earlier system-update "
                   "that did not finish, enabling it\""),
            c.healed);
  EXPECT_EQ(Logged("openvox agent was disabled before system-update"), !enabled);
  if (*c.record) EXPECT_TRUE(Logged(c.record)) << Log();
  EXPECT_EQ(Outcome(), c.outcome);
  EXPECT_TRUE(MetricsHave(std::string("tarnwick_system_update_agent_reenabled_after_dead_run ") +
                          c.reenabled + "\n"));
  EXPECT_TRUE(MetricsHave(std::string("tarnwick_system_update_agent_left_disabled ") +
                          c.leftDisabled + "\n"));
}

// agent_left_disabled is about the program's own disable: it is 1 when the heal left the lock in
// place, but 0 for a lock that is an operator's, empty or unreadable, although the agent stays
// disabled there too. In those cases enableWorks plays no part, since no heal runs.
INSTANTIATE_TEST_SUITE_P(
    Cases, HealTest,
    ::testing::Values(
        HealCase{"OursInAnOpenWindow", {agentDisable::ByUs}, true, true, true, "updated", "1", "0", ""},
        HealCase{"OursOutsideAWindow", {agentDisable::ByUs}, false, true, true, "window_inactive", "1", "0", ""},
        HealCase{"OursButTheEnableLeavesIt", {agentDisable::ByUs}, true, false, true, "updated", "0", "1",
                 "level=ERROR msg=\"the agent is still disabled\""},
        HealCase{"AnOperators", {agentDisable::ByOperator}, true, true, false, "updated", "0", "0", ""},
        HealCase{"Empty", {agentDisable::Empty}, true, true, false, "updated", "0", "0",
                 "level=WARN msg=\"the agent's disable lock is empty, leaving it to the operator\""},
        HealCase{"Unreadable", {agentDisable::Unreadable, "read x: not a JSON object"}, false, true, false,
                 "window_inactive", "0", "0",
                 "level=WARN msg=\"the agent's disable lock cannot be read, leaving it to the "
                 "operator\" error=\"read x: not a JSON object\""},
        HealCase{"NoLock", {agentDisable::Enabled}, true, true, false, "updated", "0", "0", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The run checks that the agent it disabled ends enabled: an enable that
// says it worked but leaves the lock is reported, in the log and the file.
TEST_F(SystemUpdateTest, AnAgentStillDisabledAtTheEndIsReported) {
  for (bool enableWorks : {true, false}) {
    SCOPED_TRACE(enableWorks ? "enable works" : "enable leaves the lock");
    metrics_.clear();
    log_.str("");
    disableLock_ = {};
    cfg_.NoReboot = true;
    ExpectDebianRun(
        nullptr,
        [&](const std::string&) {
          if (enableWorks) disableLock_ = {};
          return Ok();
        },
        nullptr,
        [&](const std::string&) {
          // Puts the program's own lock in place, as the disable command would. Whether the two
          // enables remove it again is what the two passes of the loop vary, and the final check
          // reads the lock and does not trust the enable's exit status.
          disableLock_ = {agentDisable::ByUs};
          return Ok();
        });
    EXPECT_FALSE(Run());
    ::testing::Mock::VerifyAndClearExpectations(&runner_);
    EXPECT_EQ(Logged("level=ERROR msg=\"the agent is still disabled\""), !enableWorks);
    EXPECT_TRUE(MetricsHave(std::string("tarnwick_system_update_agent_left_disabled ") +
                            (enableWorks ? "0" : "1") + "\n"));
  }
}

// The lock and the agent's disable lock on real files.
class AgentFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and cannot be a string literal.
    char tmpl[] = "/tmp/agent_files_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(AgentFilesTest, TheDisableLockSaysWhoDisabledTheAgent) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    agentDisable kind;
  };
  // The message has to match as a whole and to the letter: extra words or another capital make the
  // lock an operator's, so that the program never undoes a disable it is not sure about. Valid
  // JSON objects without a usable reason also count as an operator's, blank files as empty, and
  // anything else as unreadable.
  const Case cases[] = {
      {"none", std::nullopt, agentDisable::Enabled},
      {"ours", R"({"disabled_message":"puppet has been disabled by the system-update"})", agentDisable::ByUs},
      {"ours, line end", "{\"disabled_message\": \"puppet has been disabled by the system-update\"}\n", agentDisable::ByUs},
      {"another reason", R"({"disabled_message":"maintenance by hand"})", agentDisable::ByOperator},
      {"ours with more", R"({"disabled_message":"puppet has been disabled by the system-update, then by hand"})", agentDisable::ByOperator},
      {"ours in other case", R"({"disabled_message":"Puppet has been disabled by the system-update"})", agentDisable::ByOperator},
      {"no reason", "{}", agentDisable::ByOperator},
      {"reason not text", R"({"disabled_message":1})", agentDisable::ByOperator},
      {"empty", "", agentDisable::Empty},
      {"blank", " \n", agentDisable::Empty},
      {"not JSON", "disabled", agentDisable::Unreadable},
      {"cut short", R"({"disabled_message":"puppet has been disabled by the sys)", agentDisable::Unreadable},
      {"an array", R"(["puppet has been disabled by the system-update"])", agentDisable::Unreadable},
  };
  const std::string path = dir_ + "/agent_disabled.lock";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the previous case, which the first case and any other without content
    // would otherwise read. An error text must be there for an unreadable lock and for no other
    // kind.
    std::filesystem::remove(path);
    if (c.content) std::ofstream(path) << *c.content;
    agentDisableLock got = readAgentDisableLock(path);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.error.empty(), c.kind != agentDisable::Unreadable) << got.error;
  }
  // Something that is no file cannot be read.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  agentDisableLock dir = readAgentDisableLock(path);
  EXPECT_EQ(dir.kind, agentDisable::Unreadable);
  EXPECT_EQ(dir.error, "read " + path + ": not a regular file");
}

TEST_F(AgentFilesTest, TheRunLockIsExclusiveAndNamesItsHolder) {
  const std::string path = dir_ + "/system-update.lock";
  auto first = lockUpdateRun(path);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  std::ifstream in(path);
  std::string pid;
  std::getline(in, pid);
  EXPECT_EQ(pid, std::to_string(::getpid()));

  // The same process asks again and is still refused, so the lock belongs to the object that took
  // it and not to the process. The holder's number in the message is read from the first line of
  // the lock file.
  auto second = lockUpdateRun(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrAnotherUpdate));
  EXPECT_EQ(second.error().Text(), "another system-update is running (pid " + pid + ")");
  // run-openvox sees it held too.
  auto shared = lockUpdateRunShared(path);
  ASSERT_FALSE(shared.has_value());
  EXPECT_TRUE(shared.error().Is(util::ErrLocked));

  first->Release();
  // Both results are temporaries that end with their statement, so the shared lock taken here is
  // gone again before the exclusive one is asked for.
  EXPECT_TRUE(lockUpdateRunShared(path).has_value());
  EXPECT_TRUE(lockUpdateRun(path).has_value());
}

// A run-openvox holding it shared while it enables the agent is waited for;
// the update then takes the lock.
TEST_F(AgentFilesTest, TheRunLockWaitsForARunOpenvoxThatHoldsItShared) {
  const std::string path = dir_ + "/system-update.lock";
  auto shared = lockUpdateRunShared(path);
  ASSERT_TRUE(shared.has_value());
  // Releases the shared lock after 300 milliseconds while the main thread is waiting inside
  // lockUpdateRun. The thread is joined before the result is checked, as it refers to local
  // variables of this test.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    shared->Release();
  });
  auto lock = lockUpdateRun(path);
  release.join();
  EXPECT_TRUE(lock.has_value()) << lock.error().Text();
}

// --- Interrupted runs -------------------------------------------------------

class SystemUpdateDeathTest : public SystemUpdateTest {
 protected:
  void SetUp() override {
    // In this style the child starts the test program afresh and runs the test up to its death
    // statement, instead of forking a process that may already have threads. SetUp and the lines
    // ahead of EXPECT_EXIT therefore run in the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A signal ignored on entry stays ignored (nohup, a shell's background
    // job), and a run interrupted by it would never end: the tests start
    // from the default, whatever ran them.
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) ::signal(sig, SIG_DFL);
    SystemUpdateTest::SetUp();
  }

  // Runs the workflow with the package upgrade interrupted by `sig`, which
  // arrives while apt-get is still running: the upgrade never returns.
  [[noreturn]] void InterruptedUpgrade(int sig) {
    logger::InitLogger(nullptr, false);  // records on standard error
    ExpectUpToDisable(runner_, client_);
    EXPECT_CALL(runner_, Quiet("apt-get update")).WillOnce(Return(Ok()));
    // The action signals its own process and then never returns, as a long apt-get would. The
    // cleanup can thus not come from the workflow returning normally; it has to be done by
    // whatever handles the signal while this call is still blocked.
    EXPECT_CALL(runner_, Run(kUpgrade)).WillOnce([sig](const std::string&) -> shell::Result {
      ::kill(::getpid(), sig);
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    });
    EXPECT_CALL(runner_, Quiet(kEnable)).WillOnce(Return(Ok()));
    (void)Run();
    // If Run() did return, the child would end with 0, which none of the expected exit codes
    // matches. Leaving with _Exit also skips the destructors in the child.
    std::_Exit(0);  // not reached
  }
};

TEST_F(SystemUpdateDeathTest, SIGTERMDuringTheUpgradeEnablesTheAgentAndExits143) {
  // The exit code is 128 plus the signal number, so 143 for SIGTERM (15), 129 for SIGHUP (1) and
  // 130 for SIGINT (2). The pattern also sets the order: first the notice, then the enable, then
  // the end of the run.
  EXPECT_EXIT(InterruptedUpgrade(SIGTERM), ::testing::ExitedWithCode(143),
              "msg=\"interrupted, cleaning up before exiting\" signal=SIGTERM.*"
              "msg=\"successfully enabled puppet\".*msg=\"ending system-update\"");
}

TEST_F(SystemUpdateDeathTest, SIGHUPDuringTheUpgradeEnablesTheAgentAndExits129) {
  EXPECT_EXIT(InterruptedUpgrade(SIGHUP), ::testing::ExitedWithCode(129),
              "successfully enabled puppet.*ending system-update");
}

TEST_F(SystemUpdateDeathTest, SIGINTDuringTheUpgradeEnablesTheAgentAndExits130) {
  EXPECT_EXIT(InterruptedUpgrade(SIGINT), ::testing::ExitedWithCode(130),
              "successfully enabled puppet.*ending system-update");
}

// Before the agent is disabled there is nothing to undo, but the run's
// outcome is still written before the process ends.
TEST_F(SystemUpdateDeathTest, ASignalDuringThePreFlightRunWritesTheOutcomeAndExits) {
  // The expectations are set inside the statement because it runs in the child alone. Set outside,
  // they would remain unmet in the parent, which never calls Run().
  EXPECT_EXIT(
      {
        logger::InitLogger(nullptr, false);
        metricsToStderr_ = true;
        EXPECT_CALL(client_, GetServiceWindowStatus()).WillOnce(Return(Window(true)));
        EXPECT_CALL(runner_, Quiet(_)).WillRepeatedly(Return(Ok()));
        EXPECT_CALL(runner_, Run("echo lock file not found")).WillOnce(Return(Ok()));
        EXPECT_CALL(runner_, Run(std::string(kNoop) + " --environment master"))
            .WillOnce([](const std::string&) -> shell::Result {
              ::kill(::getpid(), SIGTERM);
              for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
            });
        (void)Run();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(143),
      "running puppet agent.*interrupted, cleaning up before exiting.*"
      "tarnwick_system_update_last_run_outcome\\{outcome=\"interrupted\"\\} 1");
}

// A signal while an agent command that changes the agent's state runs:
// that command finishes first, then the agent is enabled (once, and only
// when this run has it disabled), then the check and the file. An enable
// started beside a disable still in flight could finish first and leave the
// agent disabled.
enum class inFlightAt { Disable, EnableAfterClose, Heal };

class AgentCommandRace : public SystemUpdateDeathTest,
                         public ::testing::WithParamInterface<inFlightAt> {
 protected:
  // The command in flight: the signal arrives, then it takes a while.
  Action Slow(const char* done, const agentDisableLock& after) {
    // The signal is sent first and the command goes on for another 300 milliseconds, far less than
    // kAgentCommandWait. A cleanup that did not wait would print its marker within that time,
    // ahead of this one, and the pattern would not match. The lock changes at the very end, as the
    // effect of a finished command. done and after are copied because the action outlives this
    // call.
    return [this, done, after](const std::string&) {
      if (after.kind == agentDisable::Enabled) ++enables_;
      ::kill(::getpid(), SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::fprintf(stderr, "[%s]\n", done);
      disableLock_ = after;
      return Ok();
    };
  }
  Action Enable() {
    return [this](const std::string&) {
      // Counted in an atomic, since an enable may run on the thread that handles the signal while
      // the workflow's own thread is inside another command.
      ++enables_;
      std::fputs("[enable]\n", stderr);
      disableLock_ = {};
      return Ok();
    };
  }

  [[noreturn]] void Interrupted(inFlightAt at) {
    logger::InitLogger(nullptr, false);
    metricsToStderr_ = true;
    switch (at) {
      case inFlightAt::Disable: {
        InSequence seq;
        EXPECT_CALL(client_, GetServiceWindowStatus()).WillOnce(Return(Window(true)));
        ExpectRepositoriesReady();
        EXPECT_CALL(runner_, Run("echo lock file not found")).WillOnce(Return(Ok()));
        EXPECT_CALL(runner_, Run(std::string(kNoop) + " --environment master"))
            .WillOnce(Return(Ok()));
        EXPECT_CALL(runner_, Quiet(kDisable))
            .WillOnce(Slow("disable done", {agentDisable::ByUs}));
        EXPECT_CALL(runner_, Quiet(kEnable)).WillOnce(Enable());
        break;
      }
      case inFlightAt::EnableAfterClose:
        // The enable is the command in flight here, so it already does what the cleanup is for. A
        // second one would be superfluous, and the count of 1 in the metrics marker shows that
        // none was started.
        cfg_.NoReboot = true;
        // Only the first of the two enables happens: the process ends.
        EXPECT_CALL(runner_, Quiet(kEnable)).WillOnce(Slow("enable done", {}));
        ExpectUpToDisable(runner_, client_);
        EXPECT_CALL(runner_, Quiet("apt-get update")).WillOnce(Return(Ok()));
        EXPECT_CALL(runner_, Run(kUpgrade)).WillOnce(Return(Ok()));
        EXPECT_CALL(runner_, Run("apt-get autoremove -y")).WillOnce(Return(Ok()));
        EXPECT_CALL(exporter_, TriggerScan()).WillOnce(Return(ExampleScan()));
        EXPECT_CALL(client_, CloseServiceWindow(_, _, _, _)).WillOnce(Return(util::Error()));
        break;
      case inFlightAt::Heal:
        // The signal arrives during the heal, before the window is read, so no request to the API
        // is expected. The finished heal must still be credited in the file as
        // agent_reenabled_after_dead_run 1.
        disableLock_ = {agentDisable::ByUs};
        EXPECT_CALL(runner_, Quiet(kEnable)).WillOnce(Slow("enable done", {}));
        break;
    }
    (void)Run();
    std::_Exit(0);  // not reached
  }
};

TEST_P(AgentCommandRace, TheCommandInFlightFinishesBeforeTheEnable) {
  // The markers in brackets are printed by the actions, and "[enables: 1]" by the metrics writer,
  // so the pattern fixes a full order: notice, command finished, enable where one is due, then the
  // file. The brackets are escaped because the text is a regular expression.
  const char* want = "";
  switch (GetParam()) {
    case inFlightAt::Disable:
      want = "interrupted, cleaning up before exiting.*\\[disable done\\].*\\[enable\\].*"
             "successfully enabled puppet.*\\[enables: 1\\].*"
             "agent_left_disabled 0.*outcome=\"interrupted\"\\} 1";
      break;
    case inFlightAt::EnableAfterClose:
      want = "interrupted, cleaning up before exiting.*\\[enable done\\].*\\[enables: 1\\].*"
             "agent_left_disabled 0.*outcome=\"interrupted\"\\} 1";
      break;
    case inFlightAt::Heal:
      want = "interrupted, cleaning up before exiting.*\\[enable done\\].*\\[enables: 1\\].*"
             "agent_left_disabled 0.*agent_reenabled_after_dead_run 1.*"
             "outcome=\"interrupted\"\\} 1";
      break;
  }
  EXPECT_EXIT(Interrupted(GetParam()), ::testing::ExitedWithCode(143), want);
}

INSTANTIATE_TEST_SUITE_P(Cases, AgentCommandRace,
                         ::testing::Values(inFlightAt::Disable, inFlightAt::EnableAfterClose,
                                           inFlightAt::Heal),
                         [](const auto& info) {
                           switch (info.param) {
                             case inFlightAt::Disable: return "Disable";
                             case inFlightAt::EnableAfterClose: return "EnableAfterClose";
                             case inFlightAt::Heal: return "Heal";
                           }
                           return "";
                         });

// The upgrade interrupted: the agent is enabled first, then the outcome.
TEST_F(SystemUpdateDeathTest, InterruptedUpgradeWritesTheOutcomeAfterTheEnable) {
  // Set ahead of the death statement, yet it takes effect in the child as well, because the child
  // runs the test body again up to that point.
  metricsToStderr_ = true;
  EXPECT_EXIT(InterruptedUpgrade(SIGTERM), ::testing::ExitedWithCode(143),
              "successfully enabled puppet.*ending system-update.*"
              "outcome=\"interrupted\"\\} 1");
}

}  // namespace
}  // namespace app

/*
 * Checks the update routines, the output parsers and the lock wait without touching the host's
 * packages. A mock runner stands in for the shell: it expects given commands and hands back
 * prepared results, so a test can pin which commands run, in what order and what the routine makes
 * of each outcome. FakeDpkgAdmin replaces dpkg's directory, LogCapture collects the records and
 * ScopedEnv clears or presets the variables the code sets. The waiting tests run on a fake clock
 * and take no real time, while the IsFileLocked tests use real kernel locks on a temporary file.
 */
#include "system/packages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "util/scoped_env.h"
#include "util/fd.h"
#include "system/fake_dpkg.h"
#include "system/mock_runner.h"

namespace sys {
namespace {

using ::testing::HasSubstr;
using ::testing::InSequence;
using ::testing::Not;
using ::testing::Return;
using ::testing::StrictMock;
using testing::BareExit;
using testing::Exited;
using testing::FakeDpkgAdmin;
using testing::LogCapture;
using testing::MockRunner;
using testing::NotStarted;
using testing::Ok;
using util::testing::ScopedEnv;

// The one run error every failing step reports; returned errors must be it.
const util::Error kRunError("exec: killed");

// One command the routine is expected to run, the runner method it must use, and the result the
// mock returns for it. Using another method for the same command fails the test.
struct Step {
  char how;  // 'Q' quiet, 'R' run with output shown, 'C' captured
  std::string command;
  shell::Result result;
};

// One row of the table for UpdateSystem. `steps` is the full list of commands in order, and each
// entry of `wantLogs` must appear somewhere in the captured log.
struct Case {
  std::string name;
  std::string id;
  std::vector<Step> steps;
  std::string wantErr;  // empty: success
  bool wantRunError = false;
  std::vector<std::string> wantLogs;
};

// A command that could not be started at all: its Err is kRunError, which lets a test check that
// this very error is passed up.
shell::Result Fails() { return NotStarted(kRunError); }

// The shared steps all succeed; a case that needs a failure changes a copy through With.
const Step AptUpdate{'Q', "apt-get update", Ok()};
const Step AptUpgrade{'R', "apt-get --with-new-pkgs upgrade -y", Ok()};
const Step AptAutoremove{'R', "apt-get autoremove -y", Ok()};
const Step YumRefresh{'Q', "yum makecache --refresh", Ok()};
// Uses the constant itself, so these cases check when and how the query runs but not its exact
// text.
const Step DnfDuplicates{'C', kDnfDuplicates, Ok()};
const Step YumUpdate{'R', "yum update -y", Ok()};
// Three repositories, of which two are enabled: "debug" must be left out. The alias with &apos;
// exercises entity decoding and, later, shell quoting.
const char* const kTwoRepos =
    "<?xml version='1.0'?>\n<stream>\n<repo-list>\n"
    "<repo alias=\"main\" name=\"Main\" type=\"rpm-md\" priority=\"99\" enabled=\"1\" "
    "autorefresh=\"1\">\n<url>https://example.invalid/main</url>\n</repo>\n"
    "<repo alias=\"debug\" name=\"Debug\" enabled=\"0\" autorefresh=\"1\">\n</repo>\n"
    "<repo alias=\"vendor&apos;s\" name=\"Vendor\" enabled=\"1\" autorefresh=\"1\">\n</repo>\n"
    "</repo-list>\n</stream>\n";
const Step ZypperRepos{'C', kZypperRepos, Ok(kTwoRepos)};
const Step ZypperRefreshMain{'Q', "zypper --non-interactive refresh main", Ok()};
// The decoded alias vendor's in shell quoting: the quoted text is closed, an escaped quote is
// added and the text is opened again, giving 'vendor'\''s'.
const Step ZypperRefreshVendor{'Q', "zypper --non-interactive refresh 'vendor'\\''s'", Ok()};
const Step ZypperUpdate{'C', kZypperUpdate, Ok()};
// Two ordinary lines followed by two failures of different script kinds, so a parser that takes
// too much or stops after the first hit is noticed.
const char* const kPostFailed =
    "(1/1) Installing: alpha-1.2-1.noarch [......done]\n"
    "Additional rpm output:\n"
    "warning: %post(alpha-1.2-1.noarch) scriptlet failed, exit status 3\n"
    "warning: %posttrans(beta-2-1.noarch) scriptlet failed, exit status 1\n";

// Takes the step by value, so the shared constants keep their successful results.
Step With(Step s, shell::Result r) {
  s.result = std::move(r);
  return s;
}

class UpdateSystemTest : public ::testing::TestWithParam<Case> {};

// Replays one row: sets up the expected commands, runs UpdateSystem by distribution id, then
// checks the error, the log and the environment.
TEST_P(UpdateSystemTest, RunsStepsInOrder) {
  const Case& c = GetParam();
  // Both variables start out unset, so a value found afterwards can only come from the routine.
  ScopedEnv frontend("DEBIAN_FRONTEND", std::nullopt);
  ScopedEnv force("DPKG_FORCE", std::nullopt);
  // A strict mock fails on a call that was not announced. That is how a row with no steps proves
  // that nothing was run, and how a routine that goes on after a fatal failure is caught.
  StrictMock<MockRunner> runner;
  {
    // Ties the expectations to the order of the list; without it the same commands in another
    // order would pass.
    InSequence seq;
    for (const Step& s : c.steps) {
      if (s.how == 'Q') {
        EXPECT_CALL(runner, Quiet(s.command)).WillOnce(Return(s.result));
      } else if (s.how == 'C') {
        EXPECT_CALL(runner, Capture(s.command)).WillOnce(Return(s.result));
      } else {
        EXPECT_CALL(runner, Run(s.command)).WillOnce(Return(s.result));
      }
    }
  }
  LogCapture logs;
  // Gives the Debian routine a directory with nothing to recover, so no dpkg command is expected
  // and the state of the host running the test does not matter.
  FakeDpkgAdmin cleanDpkg;
  util::Error err = UpdateSystem(runner, c.id, cleanDpkg.Path());
  // A success has an empty text, which is why an empty `wantErr` stands for it.
  EXPECT_EQ(err.Text(), c.wantErr);
  if (c.wantRunError) {
    EXPECT_TRUE(err.Is(kRunError)) << "the run error must come back unchanged";
  }
  for (const auto& line : c.wantLogs) EXPECT_THAT(logs.Text(), HasSubstr(line));
  // Only the Debian routine may set these two variables; for the other ids they must still be
  // unset.
  if (c.id == "debian" || c.id == "ubuntu") {
    const char* value = std::getenv("DEBIAN_FRONTEND");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "noninteractive");
    value = std::getenv("DPKG_FORCE");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "security-mac,downgrade,confdef,confold");
  } else {
    EXPECT_EQ(std::getenv("DEBIAN_FRONTEND"), nullptr);
    EXPECT_EQ(std::getenv("DPKG_FORCE"), nullptr);
  }
}

// The way the log writes the text of kRunError, appended to the message in the cases where a
// command does not start.
const std::string kErrorAttr = " error=\"exec: killed\"";

// Three kinds of failure recur here. Fails() has an error but no run; Exited(100) has the status
// and an error reading "exit status 100", which comes back as it is; BareExit(100) has the status
// without an error, so the routine words its own, such as "apt-get update and upgrade failed: exit
// status 100". Failed refreshes are followed by the remaining steps, while a failed upgrade ends
// the list early.
INSTANTIATE_TEST_SUITE_P(
    Distributions, UpdateSystemTest,
    ::testing::Values(
        Case{"DebianAllGood", "debian", {AptUpdate, AptUpgrade, AptAutoremove}, "", false,
             {"level=INFO source=src/system/packages.cc", "msg=\"running apt update/upgrade/autoremove\""}},
        Case{"UbuntuAllGood", "ubuntu", {AptUpdate, AptUpgrade, AptAutoremove}, "", false, {}},
        Case{"DebianRefreshFailsUpgradeStillRuns", "debian",
             {With(AptUpdate, Fails()), AptUpgrade, AptAutoremove}, "", false,
             {"msg=\"failed to update all repositories\"" + kErrorAttr}},
        Case{"DebianUpgradeFailsToRun", "debian", {AptUpdate, With(AptUpgrade, Fails())}, "exec: killed", true,
             {"msg=\"failed to upgrade all packages\"" + kErrorAttr}},
        Case{"DebianUpgradeExitsNonZero", "debian", {AptUpdate, With(AptUpgrade, Exited(100))}, "exit status 100",
             false, {"msg=\"failed to upgrade all packages\" error=\"exit status 100\""}},
        Case{"DebianUpgradeBareExitCode", "debian", {AptUpdate, With(AptUpgrade, BareExit(100))},
             "apt-get update and upgrade failed: exit status 100", false,
             {"level=ERROR source=src/system/packages.cc", "msg=\"exiting, apt update failed\"\n"}},
        Case{"DebianAutoremoveFailsToRun", "debian", {AptUpdate, AptUpgrade, With(AptAutoremove, Fails())},
             "exec: killed", true, {"msg=\"failed to remove unused dependencies\"" + kErrorAttr}},
        Case{"DebianAutoremoveExitsNonZero", "debian", {AptUpdate, AptUpgrade, With(AptAutoremove, Exited(1))},
             "exit status 1", false, {"msg=\"failed to remove unused dependencies\" error=\"exit status 1\""}},
        Case{"DebianAutoremoveBareExitCodeIgnored", "debian",
             {AptUpdate, AptUpgrade, With(AptAutoremove, BareExit(1))}, "", false, {}},
        Case{"DebianRefreshExitsNonZero", "debian", {With(AptUpdate, Exited(100)), AptUpgrade, AptAutoremove}, "",
             false, {"msg=\"failed to update all repositories\" error=\"exit status 100\""}},
        Case{"RhelAllGood", "rhel", {YumRefresh, DnfDuplicates, YumUpdate}, "", false,
             {"msg=\"running yum repolist/update\""}},
        Case{"RockyAllGood", "rocky", {YumRefresh, DnfDuplicates, YumUpdate}, "", false, {}},
        // Oracle Linux is updated as RHEL is.
        Case{"OracleLinuxAllGood", "ol", {YumRefresh, DnfDuplicates, YumUpdate}, "", false, {}},
        Case{"CentosRefreshFailsUpdateStillRuns", "centos",
             {With(YumRefresh, Fails()), DnfDuplicates, YumUpdate}, "", false,
             {"msg=\"failed to fetch all repositories\"" + kErrorAttr}},
        Case{"RhelDuplicatesNamedNothingRemoved", "rhel",
             {YumRefresh,
              With(DnfDuplicates, Ok("Unable to detect release version (use '--releasever')\n"
                                     "alpha-1.0-1.noarch\nalpha-1.1-1.noarch\n")),
              YumUpdate},
             "", false,
             {"level=WARN source=src/system/packages.cc",
              "left by an interrupted update; nothing is removed\" packages=\"alpha-1.0-1.noarch, "
              "alpha-1.1-1.noarch\""}},
        // Without repoquery (or dnf) the update still runs.
        Case{"RhelDuplicateCheckCannotRun", "rhel",
             {YumRefresh, With(DnfDuplicates, Exited(1)), YumUpdate}, "", false, {}},
        Case{"RhelUpdateFailsToRun", "rhel", {YumRefresh, DnfDuplicates, With(YumUpdate, Fails())},
             "exec: killed", true, {"msg=\"failed to update all packages\"" + kErrorAttr}},
        Case{"RhelUpdateExitsNonZero", "rhel", {YumRefresh, DnfDuplicates, With(YumUpdate, Exited(1))},
             "exit status 1", false, {"msg=\"failed to update all packages\" error=\"exit status 1\""}},
        Case{"RhelUpdateBareExitCode", "rhel", {YumRefresh, DnfDuplicates, With(YumUpdate, BareExit(1))},
             "yum update failed: exit status 1", false, {"msg=\"exiting, yum update failed\"\n"}},
        Case{"SlesAllGood", "sles", {ZypperRepos, ZypperRefreshMain, ZypperRefreshVendor, ZypperUpdate},
             "", false, {"msg=\"running zypper refresh/update\""}},
        Case{"SlesOneRepositoryUnreachable", "sles",
             {ZypperRepos, With(ZypperRefreshMain, Exited(4)), ZypperRefreshVendor, ZypperUpdate}, "", false,
             {"level=WARN source=src/system/packages.cc",
              "msg=\"some repositories could not be refreshed, going on without them\" "
              "repositories=main"}},
        Case{"SlesNoRepositoryRefreshedUpdateStillRuns", "sles",
             {ZypperRepos, With(ZypperRefreshMain, Exited(4)), With(ZypperRefreshVendor, Fails()),
              ZypperUpdate},
             "", false,
             {"msg=\"failed to refresh all repositories\" error=\"no repository could be refreshed "
              "(main, vendor's): exit status 4\""}},
        // No list to go by: one plain refresh.
        Case{"SlesRepositoriesUnlisted", "sles",
             {With(ZypperRepos, Exited(6)), {'Q', "zypper --non-interactive refresh", Exited(6)}, ZypperUpdate},
             "", false, {"msg=\"failed to refresh all repositories\" error=\"exit status 6\""}},
        Case{"SlesUpdateFailsToRun", "sles",
             {ZypperRepos, ZypperRefreshMain, ZypperRefreshVendor, With(ZypperUpdate, Fails())},
             "exec: killed", true, {"msg=\"failed to update all repositories\"" + kErrorAttr}},
        Case{"SlesUpdateCommitError", "sles",
             {ZypperRepos, ZypperRefreshMain, ZypperRefreshVendor, With(ZypperUpdate, Exited(8))},
             "exit status 8", false, {"msg=\"failed to update all repositories\" error=\"exit status 8\""}},
        Case{"SlesUpdateBareExitCode", "sles",
             {ZypperRepos, ZypperRefreshMain, ZypperRefreshVendor, With(ZypperUpdate, BareExit(4))},
             "suse update failed: exit status 4", false, {"msg=\"exiting, suse update failed\"\n"}},
        // zypper updated itself: the update once more, and only once.
        Case{"SlesSelfUpdateRunsAgain", "sles",
             {ZypperRepos, ZypperRefreshMain, ZypperRefreshVendor, With(ZypperUpdate, Exited(103)),
              ZypperUpdate},
             "", false, {"msg=\"the package manager updated itself, running the update once more\""}},
        Case{"SlesSelfUpdateTwiceStops", "sles",
             {ZypperRepos, ZypperRefreshMain, ZypperRefreshVendor, With(ZypperUpdate, Exited(103)),
              With(ZypperUpdate, Exited(103))},
             "", false, {}},
        Case{"SlesSelfUpdateThenFailure", "sles",
             {ZypperRepos, ZypperRefreshMain, ZypperRefreshVendor, With(ZypperUpdate, Exited(103)),
              With(ZypperUpdate, Exited(4))},
             "exit status 4", false, {}},
        Case{"SlesSkippedRepositoriesNamed", "sles",
             {ZypperRepos, With(ZypperRefreshMain, Exited(4)), ZypperRefreshVendor,
              With(ZypperUpdate, Exited(106))},
             "", false,
             {"level=WARN source=src/system/packages.cc",
              "msg=\"the update skipped repositories that could not be refreshed\" repositories=main"}},
        Case{"SlesScriptsFailedNamed", "sles",
             {ZypperRepos, ZypperRefreshMain, ZypperRefreshVendor,
              With(ZypperUpdate, [] {
                // The case needs a non-zero status together with output, so the output is filled
                // in by hand on the result of Exited.
                shell::Result r = Exited(107);
                r.Output = kPostFailed;
                return r;
              }())},
             "", false,
             {"msg=\"the packages were installed but some of their scripts failed\" "
              "scripts=\"%post(alpha-1.2-1.noarch), %posttrans(beta-2-1.noarch)\""}},
        Case{"SlesCapabilityNotFound", "sles",
             {ZypperRepos, ZypperRefreshMain, ZypperRefreshVendor, With(ZypperUpdate, Exited(104))},
             "exit status 104", false, {}},
        Case{"SlesEndedBySignal", "sles",
             {ZypperRepos, ZypperRefreshMain, ZypperRefreshVendor, With(ZypperUpdate, Exited(105))},
             "exit status 105", false, {}},
        // Without --auto-agree-with-licenses zypper would stop here.
        Case{"SlesLicenseOrZyppError", "sles",
             {ZypperRepos, ZypperRefreshMain, ZypperRefreshVendor, With(ZypperUpdate, Exited(4))},
             "exit status 4", false, {}},
        Case{"TurrisUnknown", "turrisos", {}, "", false, {"msg=\"unknown distribution\" distribution=turrisos"}},
        Case{"CapitalisedUnknown", "Debian", {}, "", false, {"msg=\"unknown distribution\" distribution=Debian"}},
        Case{"EmptyUnknown", "", {}, "", false, {"msg=\"unknown distribution\" distribution=\"\""}}),
    [](const auto& info) { return info.param.name; });

// One exit status of one family and the reading expected for it.
struct ExitCase {
  Family family;
  std::int64_t code;
  UpdateExit want;
};

class ReadUpdateExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ReadUpdateExitTest, ReadsTheFamilysStatuses) {
  const ExitCase& c = GetParam();
  // The status is added to the message because the failing row could not be told from the enum
  // values alone.
  EXPECT_EQ(ReadUpdateExit(c.family, c.code), c.want) << c.code;
}

// Covers each zypper status with a special reading, their neighbours 101, 104, 105 and 108, which
// must stay failures, and some of the same numbers for the other families.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ReadUpdateExitTest,
    ::testing::Values(
        ExitCase{Family::Suse, 0, UpdateExit::Success},
        ExitCase{Family::Suse, 102, UpdateExit::Success},
        ExitCase{Family::Suse, 103, UpdateExit::RunAgain},
        ExitCase{Family::Suse, 106, UpdateExit::SkippedRepositories},
        ExitCase{Family::Suse, 107, UpdateExit::ScriptsFailed},
        ExitCase{Family::Suse, 1, UpdateExit::Failure}, ExitCase{Family::Suse, 4, UpdateExit::Failure},
        ExitCase{Family::Suse, 7, UpdateExit::Failure}, ExitCase{Family::Suse, 8, UpdateExit::Failure},
        ExitCase{Family::Suse, 99, UpdateExit::Failure},
        ExitCase{Family::Suse, 100, UpdateExit::Failure},
        ExitCase{Family::Suse, 101, UpdateExit::Failure},
        ExitCase{Family::Suse, 104, UpdateExit::Failure},
        ExitCase{Family::Suse, 105, UpdateExit::Failure},
        ExitCase{Family::Suse, 108, UpdateExit::Failure},
        ExitCase{Family::Suse, 255, UpdateExit::Failure},
        // dnf and apt: only 0; zypper's informational codes mean nothing there.
        ExitCase{Family::RedHat, 0, UpdateExit::Success},
        ExitCase{Family::RedHat, 1, UpdateExit::Failure},
        ExitCase{Family::RedHat, 100, UpdateExit::Failure},
        ExitCase{Family::RedHat, 107, UpdateExit::Failure},
        ExitCase{Family::RedHat, 200, UpdateExit::Failure},
        ExitCase{Family::Debian, 0, UpdateExit::Success},
        ExitCase{Family::Debian, 100, UpdateExit::Failure},
        ExitCase{Family::Debian, 102, UpdateExit::Failure}));

// The order of the aliases follows the document, and the disabled repository is missing from the
// result.
TEST(ZypperOutput, EnabledRepositoriesByAlias) {
  EXPECT_EQ(enabledZypperRepositories(kTwoRepos), (std::vector<std::string>{"main", "vendor's"}));
  // An empty list still contains "<repo-list>", which must not be taken for a repository.
  EXPECT_EQ(enabledZypperRepositories("<stream>\n<repo-list>\n</repo-list>\n</stream>\n"),
            std::vector<std::string>{});
  // Cut off inside a tag, or not XML at all: nothing usable.
  EXPECT_EQ(enabledZypperRepositories("<repo alias=\"a\" enabled=\"1\""), std::vector<std::string>{});
  EXPECT_EQ(enabledZypperRepositories("System management is locked"), std::vector<std::string>{});
  // The alias is decoded, because zypper expects the real name on its command line: "a&amp;b"
  // becomes "a&b".
  EXPECT_EQ(enabledZypperRepositories("<repo alias=\"a&amp;b\" enabled=\"1\">"),
            std::vector<std::string>{"a&b"});
}

// Each script is reported with its kind and package, in the order of the output; text without a
// failure gives an empty list.
TEST(ZypperOutput, FailedScripts) {
  EXPECT_EQ(failedScripts(kPostFailed),
            (std::vector<std::string>{"%post(alpha-1.2-1.noarch)", "%posttrans(beta-2-1.noarch)"}));
  EXPECT_EQ(failedScripts("Nothing to do.\n"), std::vector<std::string>{});
}

// The package-manager children see the force flags; their command lines are
// the usual ones, unchanged.
TEST(UpdateDebianTest, ChildrenRunWithDpkgForce) {
  ScopedEnv frontend("DEBIAN_FRONTEND", std::nullopt);
  ScopedEnv force("DPKG_FORCE", "confnew");  // replaced, like DEBIAN_FRONTEND
  StrictMock<MockRunner> runner;
  std::vector<std::string> seen;
  // Reads the variables at the moment a command would run. Checking them after the routine would
  // not show that they were set before the first child.
  auto record = [&](const std::string& command) {
    const char* f = std::getenv("DPKG_FORCE");
    const char* d = std::getenv("DEBIAN_FRONTEND");
    seen.push_back(command + " | " + (f ? f : "-") + " | " + (d ? d : "-"));
    return Ok();
  };
  // These expectations carry no order of their own; the comparison of `seen` at the end checks the
  // order as well as the environment.
  EXPECT_CALL(runner, Quiet("apt-get update")).WillOnce(record);
  EXPECT_CALL(runner, Run("apt-get --with-new-pkgs upgrade -y")).WillOnce(record);
  EXPECT_CALL(runner, Run("apt-get autoremove -y")).WillOnce(record);
  LogCapture logs;
  FakeDpkgAdmin cleanDpkg;
  // An error converts to true, so EXPECT_FALSE here means the update succeeded.
  EXPECT_FALSE(UpdateSystem(runner, "ubuntu", cleanDpkg.Path()));
  const std::string env = " | security-mac,downgrade,confdef,confold | noninteractive";
  EXPECT_EQ(seen, (std::vector<std::string>{"apt-get update" + env,
                                            "apt-get --with-new-pkgs upgrade -y" + env,
                                            "apt-get autoremove -y" + env}));
}

// An interrupted dpkg is finished before the upgrade, under the same
// environment; a failure to finish it ends the routine before apt-get runs.
TEST(UpdateDebianTest, AnInterruptedDpkgIsFinishedFirstWithTheSameEnvironment) {
  ScopedEnv frontend("DEBIAN_FRONTEND", std::nullopt);
  ScopedEnv force("DPKG_FORCE", std::nullopt);
  FakeDpkgAdmin dpkg;
  // A leftover entry among dpkg's updates plus a half-configured package make the directory look
  // like that of an interrupted dpkg.
  dpkg.AddUpdate("0003");
  dpkg.SetStatus(testing::StatusStanza("tw-demo", "install ok half-configured"));
  StrictMock<MockRunner> runner;
  std::vector<std::string> seen;
  auto record = [&](const std::string& command) {
    const char* f = std::getenv("DPKG_FORCE");
    const char* d = std::getenv("DEBIAN_FRONTEND");
    seen.push_back(command + " | " + (f ? f : "-") + " | " + (d ? d : "-"));
    // Plays the part of the real dpkg: the leftovers vanish and the package becomes installed, so
    // a look at the directory from then on finds nothing pending.
    if (command == "dpkg --configure -a") {
      std::filesystem::remove_all(dpkg.Path() + "/updates");
      dpkg.SetStatus(testing::StatusStanza("tw-demo", "install ok installed"));
    }
    return Ok();
  };
  {
    InSequence seq;
    // Answered with a fixed result instead of `record`, which is why the audit does not show up in
    // `seen`.
    EXPECT_CALL(runner, Capture("dpkg --audit")).WillOnce(Return(Ok(" tw-demo  demo\n")));
    EXPECT_CALL(runner, Run("dpkg --configure -a")).WillOnce(record);
    EXPECT_CALL(runner, Quiet("apt-get update")).WillOnce(record);
    EXPECT_CALL(runner, Run("apt-get --with-new-pkgs upgrade -y")).WillOnce(record);
    EXPECT_CALL(runner, Run("apt-get autoremove -y")).WillOnce(record);
  }
  LogCapture logs;
  EXPECT_FALSE(UpdateSystem(runner, "debian", dpkg.Path()));
  const std::string env = " | security-mac,downgrade,confdef,confold | noninteractive";
  EXPECT_EQ(seen, (std::vector<std::string>{"dpkg --configure -a" + env, "apt-get update" + env,
                                            "apt-get --with-new-pkgs upgrade -y" + env,
                                            "apt-get autoremove -y" + env}));
}

// No apt-get call is announced, so the strict mock fails the test if the routine goes on after
// dpkg could not finish its work.
TEST(UpdateDebianTest, AFailedRecoveryEndsTheRoutineBeforeApt) {
  FakeDpkgAdmin dpkg;
  dpkg.AddUpdate("0000");
  StrictMock<MockRunner> runner;
  {
    InSequence seq;
    EXPECT_CALL(runner, Capture("dpkg --audit")).WillOnce(Return(Ok()));
    EXPECT_CALL(runner, Run("dpkg --configure -a")).WillOnce(Return(Exited(1)));
  }
  LogCapture logs;
  util::Error err = UpdateSystem(runner, "ubuntu", dpkg.Path());
  // The recovery's own wording comes through UpdateSystem unchanged, with the exit status at its
  // end.
  EXPECT_EQ(err.Text(), "failed to finish the configuration of the interrupted packages: exit status 1");
}

// dpkg --force-help marks security-mac and downgrade as the built-in
// defaults; DPKG_FORCE replaces them, so they are named again.
TEST(UpdateDebianTest, ForceFlagsKeepDpkgDefaults) {
  EXPECT_STREQ(dpkgForceFlags, "security-mac,downgrade,confdef,confold");
}

// Gives each test a real file to lock, removed again afterwards.
class LockFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time from sharing, and
    // so locking, one file.
    path_ = (std::filesystem::temp_directory_path() /
             ("packages_test.lock." + std::to_string(::getpid())))
                .string();
    std::ofstream(path_).put('\0');
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::string path_;
};

TEST_F(LockFile, FreeAndMissingFilesAreNotLocked) {
  // The two ways to "not locked": the first file opens and has no lock on it, the second cannot be
  // opened.
  EXPECT_FALSE(IsFileLocked(path_));
  EXPECT_FALSE(IsFileLocked(path_ + ".missing"));
}

// An OFD lock belongs to the open file description, not to the process. IsFileLocked opens the
// file anew, so it conflicts with the lock held here although both are in one process.
TEST_F(LockFile, AnOpenFileDescriptionLockOfThisProcessIsSeen) {
  util::Fd fd(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // Zeroing matters: an OFD command needs l_pid to be 0, and a start and length of 0 lock the
  // whole file.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd.get(), F_OFD_SETLK, &fl), 0);
  EXPECT_TRUE(IsFileLocked(path_));
  // The descriptor stays open, so the change in the answer comes from the unlock alone.
  fl.l_type = F_UNLCK;
  ASSERT_EQ(::fcntl(fd.get(), F_OFD_SETLK, &fl), 0);
  EXPECT_FALSE(IsFileLocked(path_));
}

// The way apt and dpkg hold it: a classic fcntl lock of another process.
TEST_F(LockFile, AnotherProcesssClassicLockIsSeenAndNotTaken) {
  // Two pipes keep the processes in step: over `ready` the child reports its lock, over `release`
  // the parent lets it go. Without them the parent could look before the lock is taken or after it
  // is gone.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child opens the file itself and holds the lock until it exits. It leaves through _exit,
    // so it does not run the test program's own cleanup.
    int fd = ::open(path_.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // F_SETLK does not wait. A refusal is sent as 'n', so the parent fails on the setup and not on
    // a misleading answer from IsFileLocked.
    char c = ::fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has tried to take its lock.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_TRUE(IsFileLocked(path_));
  EXPECT_TRUE(IsFileLocked(path_));  // looking did not take or drop it
  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child has been waited for by now, and the kernel drops a process's classic locks when it
  // ends.
  EXPECT_FALSE(IsFileLocked(path_));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

// A lock that is busy for the first `busyLooks` looks, a clock that moves a
// millisecond per reading, and a sleep that moves it on.
struct FakeLock {
  // Compared with `looks`, which counts every look: with 2 the first two looks say busy, and the
  // third and all later ones say free.
  int busyLooks = 0;
  int looks = 0;
  std::chrono::steady_clock::time_point t{};
  std::vector<std::chrono::seconds> sleeps;
  // The three functions hold a pointer to this object, so it must outlive the PackageLockWait and
  // any runner built from it.
  PackageLockWait wait() {
    return PackageLockWait{
        [this] { return looks++ < busyLooks; },
        [this] {
          // The clock moves before it is read, so the first reading is already 1 ms.
          t += std::chrono::milliseconds(1);
          return t;
        },
        [this](std::chrono::seconds d) {
          sleeps.push_back(d);
          t += d;
        },
    };
  }
};

// Counts how often `what` occurs, used to check that a record is written once and not on every
// look.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One look is enough for a free lock: no sleep and no record, so ordinary runs stay quiet.
TEST(WaitForPackageLockTest, FreeLockIsNotWaitedFor) {
  FakeLock lock;
  LogCapture logs;
  EXPECT_TRUE(WaitForPackageLock(lock.wait(), "apt-get autoremove -y"));
  EXPECT_EQ(lock.looks, 1);
  EXPECT_TRUE(lock.sleeps.empty());
  EXPECT_EQ(logs.Text(), "");
}

// Thirty busy looks lead to thirty sleeps of one second and a 31st look that finds the lock free,
// with a single line in the log for all of it.
TEST(WaitForPackageLockTest, WaitsWithOneRecordUntilFree) {
  FakeLock lock;
  lock.busyLooks = 30;
  LogCapture logs;
  EXPECT_TRUE(WaitForPackageLock(lock.wait(), "apt-get --with-new-pkgs upgrade -y"));
  EXPECT_EQ(lock.looks, 31);
  // Compares count and length together: each pause must be exactly one second.
  EXPECT_EQ(lock.sleeps, std::vector<std::chrono::seconds>(30, std::chrono::seconds(1)));
  EXPECT_EQ(Count(logs.Text(), "\n"), 1) << logs.Text();
  EXPECT_THAT(logs.Text(), HasSubstr("level=INFO source=src/system/packages.cc"));
  EXPECT_THAT(logs.Text(), HasSubstr("msg=\"package manager is busy, waiting for its lock\" "
                                     "command=\"apt-get --with-new-pkgs upgrade -y\" "
                                     "timeout_seconds=600"));
}

TEST(WaitForPackageLockTest, GivesUpAfter600Seconds) {
  FakeLock lock;
  // More busy looks than the wait can reach, so only the deadline can end it.
  lock.busyLooks = 1 << 30;
  LogCapture logs;
  EXPECT_FALSE(WaitForPackageLock(lock.wait(), "apt-get autoremove -y"));
  // The first reading is 1 ms, so the deadline is 600.001 s. After 599 sleeps the clock reads
  // 599.601 s and the wait goes on; after 600 it reads 600.602 s and the wait gives up.
  EXPECT_EQ(lock.sleeps.size(), 600u);
  EXPECT_EQ(Count(logs.Text(), "msg=\"package manager is busy, waiting for its lock\""), 1);
  EXPECT_THAT(logs.Text(), HasSubstr("level=WARN source=src/system/packages.cc"));
  EXPECT_THAT(logs.Text(), HasSubstr("msg=\"package manager still busy, running the command "
                                     "anyway\" command=\"apt-get autoremove -y\" "
                                     "waited_seconds=600"));
}

// Sends a mix of commands through the wrapper and follows the look counter: it must grow for
// commands that change packages and stand still for the others, while each command and its result
// pass through unchanged.
TEST(PackageLockRunnerTest, WaitsBeforeCommandsThatTakeTheDpkgLock) {
  ScopedEnv zypp("ZYPP_LOCK_TIMEOUT", std::nullopt);
  StrictMock<MockRunner> inner;
  FakeLock lock;
  lock.busyLooks = 2;
  PackageLockRunner runner(inner, lock.wait());
  std::vector<std::string> order;
  // Builds a mock action that notes the command and returns `r`. The text and the result are
  // copied into it because the action runs long after this call has returned.
  auto note = [&](const std::string& what, const shell::Result& r) {
    return [&order, what, r](const std::string&) {
      order.push_back(what);
      return r;
    };
  };
  {
    // The wrapper must forward the commands one for one, through the same method it was called
    // with and in the order given.
    InSequence seq;
    EXPECT_CALL(inner, Quiet("apt update")).WillOnce(note("apt update", Ok()));
    EXPECT_CALL(inner, Quiet("dpkg-query -W ca-certificates openssl"))
        .WillOnce(note("dpkg-query", Exited(1)));
    EXPECT_CALL(inner, Quiet("apt install -y ca-certificates")).WillOnce(note("apt install", Ok()));
    EXPECT_CALL(inner, Quiet("apt-get update")).WillOnce(note("apt-get update", Ok()));
    EXPECT_CALL(inner, Run("apt-get --with-new-pkgs upgrade -y"))
        .WillOnce(note("apt-get upgrade", Exited(100)));
    EXPECT_CALL(inner, Run("apt-get autoremove -y")).WillOnce(note("apt-get autoremove", Ok()));
    EXPECT_CALL(inner, Capture("yum update -y")).WillOnce(note("yum", Ok("out")));
    EXPECT_CALL(inner, Capture("dpkg --audit")).WillOnce(note("dpkg --audit", Ok()));
    EXPECT_CALL(inner, Run("dpkg --configure -a")).WillOnce(note("dpkg --configure", Ok()));
    EXPECT_CALL(inner, Run("apt-get -f install -y")).WillOnce(note("apt-get -f install", Ok()));
  }
  LogCapture logs;
  EXPECT_TRUE(runner.Quiet("apt update").Succeeded());
  // "update" does not take the frontend lock, so the lock is not even looked at.
  EXPECT_EQ(lock.looks, 0);
  EXPECT_EQ(runner.Quiet("dpkg-query -W ca-certificates openssl").ExitCode(), 1);
  // The program name must match whole: dpkg-query is not dpkg.
  EXPECT_EQ(lock.looks, 0);
  EXPECT_TRUE(runner.Quiet("apt install -y ca-certificates").Succeeded());
  EXPECT_EQ(lock.looks, 3);  // busy, busy, free
  EXPECT_TRUE(runner.Quiet("apt-get update").Succeeded());
  EXPECT_EQ(lock.looks, 3);
  EXPECT_EQ(runner.Run("apt-get --with-new-pkgs upgrade -y").ExitCode(), 100);
  // From here on the fake lock is free, so each command that takes it costs exactly one look.
  EXPECT_EQ(lock.looks, 4);
  EXPECT_TRUE(runner.Run("apt-get autoremove -y").Succeeded());
  EXPECT_EQ(lock.looks, 5);
  EXPECT_EQ(runner.Capture("yum update -y").Output, "out");
  // yum is left to wait for its own lock, and its captured output arrives unchanged.
  EXPECT_EQ(lock.looks, 5);
  // dpkg itself takes the lock only for a change, and fails at once when
  // someone else holds it.
  EXPECT_TRUE(runner.Capture("dpkg --audit").Succeeded());
  EXPECT_EQ(lock.looks, 5);
  EXPECT_TRUE(runner.Run("dpkg --configure -a").Succeeded());
  EXPECT_EQ(lock.looks, 6);
  EXPECT_TRUE(runner.Run("apt-get -f install -y").Succeeded());
  // "-f" stands before the action and is skipped, so "install" is still recognised.
  EXPECT_EQ(lock.looks, 7);
  // Both sleeps belong to the first install; the single log record checked next comes from the
  // same wait.
  EXPECT_EQ(lock.sleeps.size(), 2u);
  EXPECT_EQ(Count(logs.Text(), "waiting for its lock"), 1);
  // None of the commands was zypper, so its variable must not have been set.
  EXPECT_EQ(std::getenv("ZYPP_LOCK_TIMEOUT"), nullptr);
}

// For zypper the wrapper does not wait itself but passes the limit on through the environment.
TEST(PackageLockRunnerTest, ZypperWaitsForItsOwnLock) {
  ScopedEnv zypp("ZYPP_LOCK_TIMEOUT", std::nullopt);
  StrictMock<MockRunner> inner;
  FakeLock lock;
  PackageLockRunner runner(inner, lock.wait());
  std::string seen;
  // The variable is read inside the mocked call, which shows that it was set before the command
  // started.
  EXPECT_CALL(inner, Quiet("zypper refresh")).WillOnce([&](const std::string&) {
    const char* v = std::getenv("ZYPP_LOCK_TIMEOUT");
    seen = v ? v : "-";
    return Ok();
  });
  EXPECT_TRUE(runner.Quiet("zypper refresh").Succeeded());
  EXPECT_EQ(seen, "600");
  // The dpkg lock means nothing to zypper, so it is not looked at.
  EXPECT_EQ(lock.looks, 0);
}

}  // namespace
}  // namespace sys

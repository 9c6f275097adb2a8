#include "system/packages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "system/env_test_util.h"
#include "system/mock_runner_test.h"

namespace sys {
namespace {

using ::testing::HasSubstr;
using ::testing::InSequence;
using ::testing::Not;
using ::testing::Return;
using ::testing::StrictMock;
using testing::BareExit;
using testing::Exit;
using testing::LogCapture;
using testing::MockRunner;
using testing::Ok;
using testing::ScopedEnv;

// The one run error every failing step reports; returned errors must be it.
const util::Error kRunError("exec: killed");

struct Step {
  char how;  // 'Q' quiet, 'R' run with output shown
  std::string command;
  shell::Result result;
};

struct Case {
  std::string name;
  std::string id;
  std::vector<Step> steps;
  std::string wantErr;  // empty: success
  bool wantRunError = false;
  std::vector<std::string> wantLogs;
};

shell::Result Fails() { return shell::Result{"", 0, kRunError}; }

const Step AptUpdate{'Q', "apt-get update", Ok()};
const Step AptUpgrade{'R', "apt-get --with-new-pkgs upgrade -y", Ok()};
const Step AptAutoremove{'R', "apt-get autoremove -y", Ok()};
const Step YumRepolist{'Q', "yum repolist", Ok()};
const Step YumUpdate{'R', "yum update -y", Ok()};
const Step ZypperRefresh{'Q', "zypper refresh", Ok()};
const Step ZypperUpdate{'R', "zypper update -y", Ok()};

Step With(Step s, shell::Result r) {
  s.result = std::move(r);
  return s;
}

class UpdateSystemTest : public ::testing::TestWithParam<Case> {};

TEST_P(UpdateSystemTest, RunsStepsInOrder) {
  const Case& c = GetParam();
  ScopedEnv frontend("DEBIAN_FRONTEND", std::nullopt);
  StrictMock<MockRunner> runner;
  {
    InSequence seq;
    for (const Step& s : c.steps) {
      if (s.how == 'Q') {
        EXPECT_CALL(runner, Quiet(s.command)).WillOnce(Return(s.result));
      } else {
        EXPECT_CALL(runner, Run(s.command)).WillOnce(Return(s.result));
      }
    }
  }
  LogCapture logs;
  util::Error err = UpdateSystem(runner, c.id);
  EXPECT_EQ(err.Text(), c.wantErr);
  if (c.wantRunError) {
    EXPECT_TRUE(err.Is(kRunError)) << "the run error must come back unchanged";
  }
  for (const auto& line : c.wantLogs) EXPECT_THAT(logs.Text(), HasSubstr(line));
  if (c.id == "debian" || c.id == "ubuntu") {
    const char* value = std::getenv("DEBIAN_FRONTEND");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "noninteractive");
  } else {
    EXPECT_EQ(std::getenv("DEBIAN_FRONTEND"), nullptr);
  }
}

const std::string kErrorAttr = " error=\"exec: killed\"";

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
        Case{"DebianUpgradeExitsNonZero", "debian", {AptUpdate, With(AptUpgrade, Exit(100))}, "exit status 100",
             false, {"msg=\"failed to upgrade all packages\" error=\"exit status 100\""}},
        Case{"DebianUpgradeBareExitCode", "debian", {AptUpdate, With(AptUpgrade, BareExit(100))},
             "apt-get update and upgrade failed: exit status 100", false,
             {"level=ERROR source=src/system/packages.cc", "msg=\"exiting, apt update failed\"\n"}},
        Case{"DebianAutoremoveFailsToRun", "debian", {AptUpdate, AptUpgrade, With(AptAutoremove, Fails())},
             "exec: killed", true, {"msg=\"failed to remove unused dependencies\"" + kErrorAttr}},
        Case{"DebianAutoremoveExitsNonZero", "debian", {AptUpdate, AptUpgrade, With(AptAutoremove, Exit(1))},
             "exit status 1", false, {"msg=\"failed to remove unused dependencies\" error=\"exit status 1\""}},
        Case{"DebianAutoremoveBareExitCodeIgnored", "debian",
             {AptUpdate, AptUpgrade, With(AptAutoremove, BareExit(1))}, "", false, {}},
        Case{"DebianRefreshExitsNonZero", "debian", {With(AptUpdate, Exit(100)), AptUpgrade, AptAutoremove}, "",
             false, {"msg=\"failed to update all repositories\" error=\"exit status 100\""}},
        Case{"RhelAllGood", "rhel", {YumRepolist, YumUpdate}, "", false, {"msg=\"running yum repolist/update\""}},
        Case{"RockyAllGood", "rocky", {YumRepolist, YumUpdate}, "", false, {}},
        Case{"CentosRepolistFailsUpdateStillRuns", "centos", {With(YumRepolist, Fails()), YumUpdate}, "", false,
             {"msg=\"failed to fetch all repositories\"" + kErrorAttr}},
        Case{"RhelUpdateFailsToRun", "rhel", {YumRepolist, With(YumUpdate, Fails())}, "exec: killed", true,
             {"msg=\"failed to update all packages\"" + kErrorAttr}},
        Case{"RhelUpdateExitsNonZero", "rhel", {YumRepolist, With(YumUpdate, Exit(1))}, "exit status 1", false,
             {"msg=\"failed to update all packages\" error=\"exit status 1\""}},
        Case{"RhelUpdateBareExitCode", "rhel", {YumRepolist, With(YumUpdate, BareExit(1))},
             "yum update failed: exit status 1", false, {"msg=\"exiting, yum update failed\"\n"}},
        Case{"SlesAllGood", "sles", {ZypperRefresh, ZypperUpdate}, "", false, {"msg=\"running zypper refresh/update\""}},
        Case{"SlesRefreshFailsUpdateStillRuns", "sles", {With(ZypperRefresh, Fails()), ZypperUpdate}, "", false,
             {"msg=\"failed to refresh all repositories\"" + kErrorAttr}},
        Case{"SlesUpdateFailsToRun", "sles", {ZypperRefresh, With(ZypperUpdate, Fails())}, "exec: killed", true,
             {"msg=\"failed to update all repositories\"" + kErrorAttr}},
        Case{"SlesUpdateExitsNonZero", "sles", {ZypperRefresh, With(ZypperUpdate, Exit(106))}, "exit status 106",
             false, {"msg=\"failed to update all repositories\" error=\"exit status 106\""}},
        Case{"SlesUpdateBareExitCode", "sles", {ZypperRefresh, With(ZypperUpdate, BareExit(106))},
             "suse update failed: exit status 106", false, {"msg=\"exiting, suse update failed\"\n"}},
        // Known to the certificate step but without an update routine.
        Case{"OracleLinuxUnknown", "ol", {}, "", false,
             {"level=ERROR source=src/system/packages.cc", "msg=\"unknown distribution\" distribution=ol"}},
        Case{"TurrisUnknown", "turrisos", {}, "", false, {"msg=\"unknown distribution\" distribution=turrisos"}},
        Case{"CapitalisedUnknown", "Debian", {}, "", false, {"msg=\"unknown distribution\" distribution=Debian"}},
        Case{"EmptyUnknown", "", {}, "", false, {"msg=\"unknown distribution\" distribution=\"\""}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sys

/*
 * Pins the command table per distribution, the refusal of unknown ones, and the check-then-install
 * flow of the certificates. The ID variable is set through ScopedEnv and the runner is a strict
 * mock, so a command that is not expected fails the test. Three kinds of result recur: Exit
 * carries a code with an error, BareExit a code alone, and RunError a command that could not run.
 */
#include "system/osrelease.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/scoped_env.h"
#include "system/mock_runner_test.h"

namespace sys {
namespace {

using ::testing::InSequence;
using ::testing::Return;
using ::testing::StrictMock;
using testing::BareExit;
using testing::Exit;
using testing::MockRunner;
using testing::Ok;
using testing::RunError;
using util::testing::ScopedEnv;

// The commands are spelled out in full for each ID instead of being taken from the table, so a
// change to a shared row shows up for each distribution that uses it.
struct Row {
  const char* id;
  const char* update;
  const char* check;
  const char* install;
};

class CommandTable : public ::testing::TestWithParam<Row> {};

TEST_P(CommandTable, RowForDistribution) {
  const Row& row = GetParam();
  ScopedEnv id("ID", row.id);
  auto commands = getCommandsForInstallingCACertificates();
  ASSERT_TRUE(commands.has_value()) << commands.error().Text();
  // The lookup by itself leaves the runner unset; attaching it is the job of IsSupportedOS.
  EXPECT_EQ(commands->runner, nullptr);
  EXPECT_EQ(commands->updateRepoCmd, row.update);
  EXPECT_EQ(commands->checkCmd, row.check);
  EXPECT_EQ(commands->installCmd, row.install);
}

constexpr const char* kSlesPackages = "ca-certificates openssl ca-certificates-cacert ca-certificates-mozilla";

INSTANTIATE_TEST_SUITE_P(
    Distributions, CommandTable,
    ::testing::Values(
        Row{"debian", "apt update", "dpkg-query -W ca-certificates openssl", "apt install -y ca-certificates"},
        Row{"ubuntu", "apt update", "dpkg-query -W ca-certificates openssl", "apt install -y ca-certificates"},
        Row{"rhel", "yum repolist", "rpm -q ca-certificates openssl", "yum install -y ca-certificates openssl"},
        Row{"rocky", "yum repolist", "rpm -q ca-certificates openssl", "yum install -y ca-certificates openssl"},
        Row{"centos", "yum repolist", "rpm -q ca-certificates openssl", "yum install -y ca-certificates openssl"},
        Row{"ol", "yum repolist", "rpm -q ca-certificates openssl", "yum install -y ca-certificates openssl"},
        Row{"sles", "zypper refresh",
            "rpm -q ca-certificates openssl ca-certificates-cacert ca-certificates-mozilla",
            "zypper install -y ca-certificates openssl ca-certificates-cacert ca-certificates-mozilla"},
        Row{"turrisos", "opkg update", "opkg list-installed ca-certificates openssl",
            "opkg install libopenssl openssl-util libopenssl-conf"}),
    [](const auto& info) { return std::string(info.param.id); });

// The parameter is optional so that an unset variable can be a case of its own beside the set
// ones.
class UnknownDistribution : public ::testing::TestWithParam<std::optional<std::string>> {};

TEST_P(UnknownDistribution, NotSupported) {
  ScopedEnv id("ID", GetParam());
  auto commands = getCommandsForInstallingCACertificates();
  ASSERT_FALSE(commands.has_value());
  EXPECT_EQ(commands.error().Text(), "unknown distribution");

  // No expectations are set: an unknown distribution must be refused before any command is run.
  StrictMock<MockRunner> runner;
  auto supported = IsSupportedOS(runner);
  ASSERT_FALSE(supported.has_value());
  EXPECT_EQ(supported.error().Text(), "failed determining the os distribution: unknown distribution");
}

// Near misses of known IDs: another case, a trailing space, two IDs in one value, and relatives of
// supported distributions. None may match, as the lookup compares whole strings.
INSTANTIATE_TEST_SUITE_P(Ids, UnknownDistribution,
                         ::testing::Values(std::nullopt, "", "Debian", "debian ", "opensuse-leap", "almalinux",
                                           "fedora", "debian\nubuntu"));

TEST(IsSupportedOS, SetsTheRunner) {
  ScopedEnv id("ID", "sles");
  StrictMock<MockRunner> runner;
  auto commands = IsSupportedOS(runner);
  ASSERT_TRUE(commands.has_value());
  EXPECT_EQ(commands->runner, &runner);
}

// Builds the command set directly, without the environment, so the tests below depend on the
// runner alone. The runner is borrowed and has to outlive the result.
CertificateManagerCommands Debian(shell::Runner& runner) {
  return {&runner, "apt update", "dpkg-query -W ca-certificates openssl", "apt install -y ca-certificates"};
}

TEST(UpdateRepositoryList, ReturnsTheRunError) {
  StrictMock<MockRunner> runner;
  auto commands = Debian(runner);
  // The four results are handed out in this order, one per call, so the calls below must keep the
  // same order.
  EXPECT_CALL(runner, Quiet("apt update"))
      .WillOnce(Return(Ok()))
      .WillOnce(Return(Exit(100)))
      .WillOnce(Return(RunError("boom")))
      .WillOnce(Return(BareExit(100)));
  EXPECT_FALSE(commands.UpdateRepositoryList());
  EXPECT_EQ(commands.UpdateRepositoryList().Text(), "exit status 100");
  EXPECT_EQ(commands.UpdateRepositoryList().Text(), "boom");
  // The code alone is not examined.
  EXPECT_FALSE(commands.UpdateRepositoryList());
}

// The strict mock has no expectation for the install command, so running it despite the successful
// check would fail.
TEST(CaCertificates, InstalledRunsNothingElse) {
  StrictMock<MockRunner> runner;
  auto commands = Debian(runner);
  EXPECT_CALL(runner, Quiet("dpkg-query -W ca-certificates openssl")).WillOnce(Return(Ok()));
  EXPECT_FALSE(commands.CheckAndInstallCaCertificates());
}

TEST(CaCertificates, MissingGetsInstalled) {
  StrictMock<MockRunner> runner;
  auto commands = Debian(runner);
  // Fixes the order: the check has to come before the installation.
  InSequence seq;
  EXPECT_CALL(runner, Quiet("dpkg-query -W ca-certificates openssl")).WillOnce(Return(Exit(1)));
  EXPECT_CALL(runner, Quiet("apt install -y ca-certificates")).WillOnce(Return(Ok()));
  EXPECT_FALSE(commands.CheckAndInstallCaCertificates());
}

TEST(CaCertificates, InstallExitCodeAloneIsNotExamined) {
  StrictMock<MockRunner> runner;
  auto commands = Debian(runner);
  InSequence seq;
  // A bare code of 1 is enough to count as missing, while the bare 100 from the installation is
  // not taken as a failure: the check looks at the code and the installation at the error alone.
  EXPECT_CALL(runner, Quiet("dpkg-query -W ca-certificates openssl")).WillOnce(Return(BareExit(1)));
  EXPECT_CALL(runner, Quiet("apt install -y ca-certificates")).WillOnce(Return(BareExit(100)));
  EXPECT_FALSE(commands.CheckAndInstallCaCertificates());
}

// The error of the check is dropped, since it means no more than "missing"; the caller sees the
// one from the installation, status 100 and not 1.
TEST(CaCertificates, InstallRunErrorIsReturned) {
  StrictMock<MockRunner> runner;
  auto commands = Debian(runner);
  InSequence seq;
  EXPECT_CALL(runner, Quiet("dpkg-query -W ca-certificates openssl")).WillOnce(Return(Exit(1)));
  EXPECT_CALL(runner, Quiet("apt install -y ca-certificates")).WillOnce(Return(Exit(100)));
  EXPECT_EQ(commands.CheckAndInstallCaCertificates().Text(), "exit status 100");
}

// A check that could not run proves nothing: the packages get installed.
TEST(CaCertificates, CheckThatCannotRunCountsAsMissing) {
  StrictMock<MockRunner> runner;
  auto commands = Debian(runner);
  InSequence seq;
  EXPECT_CALL(runner, Quiet("dpkg-query -W ca-certificates openssl"))
      .WillOnce(Return(RunError("exec: \"dpkg-query\": executable file not found in $PATH")));
  EXPECT_CALL(runner, Quiet("apt install -y ca-certificates")).WillOnce(Return(Ok()));
  // Starts capturing before the call so that the logged reason of the failed check can be
  // compared; the returned value does not show it, because the installation succeeds.
  testing::LogCapture logs;
  EXPECT_FALSE(commands.CheckAndInstallCaCertificates());
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("level=ERROR source=src/system/osrelease.cc"));
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr(
                               "msg=\"failed to determine if ca-certificates is installed\" error=\"exec: "));
}

}  // namespace
}  // namespace sys

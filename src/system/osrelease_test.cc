/*
 * Checks the distribution table, the rejection of unknown IDs, and how the commands' results are
 * judged. The ID variable is set per test through ScopedEnv, and a strict mock runner stands in
 * for the package managers, so a command that was not announced fails the test. The SLES cases go
 * through IsSupportedOS to reach the per-repository refresh, while the later tests build a Debian
 * command set by hand and need no environment.
 */
#include "system/osrelease.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "system/packages.h"
#include "util/scoped_env.h"
#include "system/mock_runner.h"

namespace sys {
namespace {

using ::testing::InSequence;
using ::testing::Return;
using ::testing::StrictMock;
using testing::BareExit;
using testing::Exited;
using testing::MockRunner;
using testing::Ok;
using testing::NotStarted;
using testing::Signalled;
using util::testing::ScopedEnv;

// The expected commands for one ID. The texts are written out in full below and not read from the
// table, so a changed command has to be changed in both places.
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
  // The lookup alone leaves the runner unset; IsSupportedOS is the step that adds it.
  EXPECT_EQ(commands->runner, nullptr);
  EXPECT_EQ(commands->updateRepoCmd, row.update);
  EXPECT_EQ(commands->checkCmd, row.check);
  EXPECT_EQ(commands->installCmd, row.install);
}

// Every ID of the table has its own row, which also shows that IDs of one family get the same
// commands. The ID serves as the test's name, so it must be made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Distributions, CommandTable,
    ::testing::Values(
        Row{"debian", "apt update", "dpkg-query -W ca-certificates openssl", "apt install -y ca-certificates"},
        Row{"ubuntu", "apt update", "dpkg-query -W ca-certificates openssl", "apt install -y ca-certificates"},
        Row{"rhel", "yum repolist", "rpm -q ca-certificates openssl", "yum install -y ca-certificates openssl"},
        Row{"rocky", "yum repolist", "rpm -q ca-certificates openssl", "yum install -y ca-certificates openssl"},
        Row{"centos", "yum repolist", "rpm -q ca-certificates openssl", "yum install -y ca-certificates openssl"},
        Row{"ol", "yum repolist", "rpm -q ca-certificates openssl", "yum install -y ca-certificates openssl"},
        Row{"sles", "zypper --non-interactive refresh",
            "rpm -q ca-certificates openssl ca-certificates-cacert ca-certificates-mozilla",
            "zypper --non-interactive install -y ca-certificates openssl ca-certificates-cacert "
            "ca-certificates-mozilla"},
        Row{"turrisos", "opkg update", "opkg list-installed ca-certificates openssl",
            "opkg install libopenssl openssl-util libopenssl-conf"}),
    [](const auto& info) { return std::string(info.param.id); });

// The parameter is optional so that the list can hold a case without any value next to the empty
// string.
class UnknownDistribution : public ::testing::TestWithParam<std::optional<std::string>> {};

TEST_P(UnknownDistribution, NotSupported) {
  ScopedEnv id("ID", GetParam());
  auto commands = getCommandsForInstallingCACertificates();
  ASSERT_FALSE(commands.has_value());
  EXPECT_EQ(commands.error().Text(), "unknown distribution");

  // No call is announced, so this also proves that an unknown distribution is refused before any
  // command runs.
  StrictMock<MockRunner> runner;
  auto supported = IsSupportedOS(runner);
  ASSERT_FALSE(supported.has_value());
  EXPECT_EQ(supported.error().Text(), "failed determining the os distribution: unknown distribution");
}

// "Debian" and "debian " fail because IDs are compared whole and with case, and "debian\nubuntu"
// because a known ID inside a longer text is no match. The distributions related to a known one,
// such as almalinux, are not taken for it either.
INSTANTIATE_TEST_SUITE_P(Ids, UnknownDistribution,
                         ::testing::Values(std::nullopt, "", "Debian", "debian ", "opensuse-leap", "almalinux",
                                           "fedora", "debian\nubuntu"));

TEST(IsSupportedOS, SetsTheRunner) {
  ScopedEnv id("ID", "sles");
  StrictMock<MockRunner> runner;
  auto commands = IsSupportedOS(runner);
  ASSERT_TRUE(commands.has_value());
  // Compares addresses: the set must refer to the caller's runner itself.
  EXPECT_EQ(commands->runner, &runner);
}

// What is expected of one ID beyond its commands.
struct FamilyRow {
  const char* id;
  Family family;
  bool updated;  // the program runs an update routine
};

class Families : public ::testing::TestWithParam<FamilyRow> {};

// The one table names each distribution's family.
TEST_P(Families, IdNamesTheFamily) {
  const FamilyRow& row = GetParam();
  ScopedEnv id("ID", row.id);
  auto d = Distribution::FromEnvironment();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->ID(), row.id);
  EXPECT_EQ(d->family(), row.family);
  EXPECT_EQ(d->HasUpdateRoutine(), row.updated);
  // The command set has to carry the distribution along, because UpdateRepositoryList picks the
  // zypper path by its family.
  EXPECT_EQ(CommandsFor(*d).distribution.family(), row.family);
}

// Turris has commands in the table but no update routine, which makes it the one row with false.
INSTANTIATE_TEST_SUITE_P(Ids, Families,
                         ::testing::Values(FamilyRow{"debian", Family::Debian, true},
                                           FamilyRow{"ubuntu", Family::Debian, true},
                                           FamilyRow{"rhel", Family::RedHat, true},
                                           FamilyRow{"rocky", Family::RedHat, true},
                                           FamilyRow{"centos", Family::RedHat, true},
                                           FamilyRow{"ol", Family::RedHat, true},
                                           FamilyRow{"sles", Family::Suse, true},
                                           FamilyRow{"turrisos", Family::Turris, false}),
                         [](const auto& info) { return std::string(info.param.id); });

// Two repositories whose alias and name differ in case ("base" and "Base"). The refresh commands
// expected below use the lower-case form, which pins down that the alias is what zypper is given.
const char* const kRepos =
    "<stream>\n<repo-list>\n"
    "<repo alias=\"base\" name=\"Base\" enabled=\"1\" autorefresh=\"1\">\n</repo>\n"
    "<repo alias=\"module\" name=\"Module\" enabled=\"1\" autorefresh=\"1\">\n</repo>\n"
    "</repo-list>\n</stream>\n";

// One refresh scenario: the result of listing the repositories, then the refresh commands
// expected, in order, each with its result. An empty wantErr means that the refresh succeeds.
struct SlesRefresh {
  std::string name;
  shell::Result list;
  std::vector<std::pair<std::string, shell::Result>> refreshes;
  std::string wantErr;
  std::string wantWarn;  // empty: no WARN
};

class SlesRefreshTest : public ::testing::TestWithParam<SlesRefresh> {};

// One repository that cannot be reached holds back nothing; all of them is
// the refresh failing, as a plain refresh would.
TEST_P(SlesRefreshTest, PerRepository) {
  const SlesRefresh& c = GetParam();
  ScopedEnv id("ID", "sles");
  StrictMock<MockRunner> runner;
  auto commands = IsSupportedOS(runner);
  ASSERT_TRUE(commands.has_value());
  {
    // Expectations made while this object lives must be met in the order written: the listing
    // first, then each refresh. The inner block ends its reach before the code under test is
    // called.
    InSequence seq;
    // The listing goes through Capture because its output is parsed; the refreshes use Quiet,
    // where the outcome is enough.
    EXPECT_CALL(runner, Capture("zypper --non-interactive --xmlout repos")).WillOnce(Return(c.list));
    for (const auto& [command, result] : c.refreshes) {
      EXPECT_CALL(runner, Quiet(command)).WillOnce(Return(result));
    }
  }
  // Has to exist before the call below, as it collects just the records logged during its
  // lifetime.
  testing::LogCapture logs;
  EXPECT_EQ(commands->UpdateRepositoryList().Text(), c.wantErr);
  if (c.wantWarn.empty()) {
    EXPECT_THAT(logs.Text(), ::testing::Not(::testing::HasSubstr("level=WARN")));
  } else {
    EXPECT_THAT(logs.Text(), ::testing::HasSubstr(c.wantWarn));
  }
}

shell::Result Listed(const char* xml) { return Ok(xml); }

// With two repositories, base succeeding and module exiting with 4 gives no error but a WARN
// naming module. When both fail, the error lists both aliases and ends with the first failure,
// "exit status 4", not with the signal that ended the second; nothing is then logged as WARN. In
// ListFails the listing's status 7 leaves no trace in the result, since the plain refresh that
// follows succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, SlesRefreshTest,
    ::testing::Values(
        SlesRefresh{"AllRefreshed", Listed(kRepos),
                    {{"zypper --non-interactive refresh base", Ok()},
                     {"zypper --non-interactive refresh module", Ok()}},
                    "", ""},
        SlesRefresh{"OneUnreachable", Listed(kRepos),
                    {{"zypper --non-interactive refresh base", Ok()},
                     {"zypper --non-interactive refresh module", Exited(4)}},
                    "",
                    "msg=\"some repositories could not be "
                    "refreshed, going on without them\" repositories=module"},
        SlesRefresh{"NoneRefreshed", Listed(kRepos),
                    {{"zypper --non-interactive refresh base", Exited(4)},
                     {"zypper --non-interactive refresh module", Signalled(SIGKILL)}},
                    "no repository could be refreshed (base, module): exit status 4", ""},
        // No repository listed (none configured, or the list unreadable):
        // the plain refresh decides, as it always did.
        SlesRefresh{"NoneListed", Listed("<stream>\n<repo-list>\n</repo-list>\n</stream>\n"),
                    {{"zypper --non-interactive refresh", Exited(6)}}, "exit status 6", ""},
        SlesRefresh{"ListFails", Exited(7), {{"zypper --non-interactive refresh", Ok()}}, "", ""}),
    [](const auto& info) { return info.param.name; });

// Leaves `distribution` at its default, whose family is None, so UpdateRepositoryList takes the
// plain path and runs "apt update" once. The runner is borrowed and must outlive the set.
CertificateManagerCommands Debian(shell::Runner& runner) {
  return {&runner, "apt update", "dpkg-query -W ca-certificates openssl", "apt install -y ca-certificates"};
}

TEST(UpdateRepositoryList, ReturnsTheRunError) {
  StrictMock<MockRunner> runner;
  auto commands = Debian(runner);
  // The four results are handed out in this order, one for each call below, and a fifth call would
  // fail the test. An error converts to true, so EXPECT_FALSE means success.
  EXPECT_CALL(runner, Quiet("apt update"))
      .WillOnce(Return(Ok()))
      .WillOnce(Return(Exited(100)))
      .WillOnce(Return(NotStarted("boom")))
      .WillOnce(Return(BareExit(100)));
  EXPECT_FALSE(commands.UpdateRepositoryList());
  EXPECT_EQ(commands.UpdateRepositoryList().Text(), "exit status 100");
  EXPECT_EQ(commands.UpdateRepositoryList().Text(), "boom");
  // The code alone is not examined.
  EXPECT_FALSE(commands.UpdateRepositoryList());
}

// The install command is not announced, so running it after a successful check would fail the
// test.
TEST(CaCertificates, InstalledRunsNothingElse) {
  StrictMock<MockRunner> runner;
  auto commands = Debian(runner);
  EXPECT_CALL(runner, Quiet("dpkg-query -W ca-certificates openssl")).WillOnce(Return(Ok()));
  EXPECT_FALSE(commands.CheckAndInstallCaCertificates());
}

TEST(CaCertificates, MissingGetsInstalled) {
  StrictMock<MockRunner> runner;
  auto commands = Debian(runner);
  InSequence seq;
  // A non-zero status of the check is not passed on to the caller: it leads to the install, whose
  // success is the result.
  EXPECT_CALL(runner, Quiet("dpkg-query -W ca-certificates openssl")).WillOnce(Return(Exited(1)));
  EXPECT_CALL(runner, Quiet("apt install -y ca-certificates")).WillOnce(Return(Ok()));
  EXPECT_FALSE(commands.CheckAndInstallCaCertificates());
}

TEST(CaCertificates, InstallExitCodeAloneIsNotExamined) {
  StrictMock<MockRunner> runner;
  auto commands = Debian(runner);
  InSequence seq;
  // The two bare codes are treated differently. The check's 1 counts as missing even without an
  // error, so the install runs; the install's 100 is dropped, as its error field alone is
  // returned.
  EXPECT_CALL(runner, Quiet("dpkg-query -W ca-certificates openssl")).WillOnce(Return(BareExit(1)));
  EXPECT_CALL(runner, Quiet("apt install -y ca-certificates")).WillOnce(Return(BareExit(100)));
  EXPECT_FALSE(commands.CheckAndInstallCaCertificates());
}

TEST(CaCertificates, InstallRunErrorIsReturned) {
  StrictMock<MockRunner> runner;
  auto commands = Debian(runner);
  InSequence seq;
  EXPECT_CALL(runner, Quiet("dpkg-query -W ca-certificates openssl")).WillOnce(Return(Exited(1)));
  // The same status as in the test before, now with an error attached, and so it reaches the
  // caller.
  EXPECT_CALL(runner, Quiet("apt install -y ca-certificates")).WillOnce(Return(Exited(100)));
  EXPECT_EQ(commands.CheckAndInstallCaCertificates().Text(), "exit status 100");
}

// A check that could not run proves nothing: the packages get installed.
TEST(CaCertificates, CheckThatCannotRunCountsAsMissing) {
  StrictMock<MockRunner> runner;
  auto commands = Debian(runner);
  InSequence seq;
  EXPECT_CALL(runner, Quiet("dpkg-query -W ca-certificates openssl"))
      .WillOnce(Return(NotStarted("exec: \"dpkg-query\": executable file not found in $PATH")));
  EXPECT_CALL(runner, Quiet("apt install -y ca-certificates")).WillOnce(Return(Ok()));
  // Installed before the call, so that the ERROR record of the failed check is caught. The call
  // itself still succeeds, because the install does.
  testing::LogCapture logs;
  EXPECT_FALSE(commands.CheckAndInstallCaCertificates());
  // The record names the source file it was logged from, so moving that code to another file
  // changes this text.
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("level=ERROR source=src/system/osrelease.cc"));
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr(
                               "msg=\"failed to determine if ca-certificates is installed\" error=\"exec: "));
}

}  // namespace
}  // namespace sys

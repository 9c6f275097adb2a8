/*
 * Checks how an interrupted dpkg is detected, how package names are read from dpkg's audit output
 * and status file, and the recovery that joins these steps. The parsers get plain text; detection
 * and recovery look at a fake administrative directory. Recovery's commands go to a strict mock,
 * so a command that no test expects is a failure. The mocked configuration changes the fake
 * directory when it is called, because the recovery reads the status file only after that command
 * and decides from it whether a repair is needed.
 */
#include "system/dpkg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "system/fake_dpkg.h"
#include "system/mock_runner.h"
#include "util/syscall_fault.h"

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
using testing::Ok;
using testing::NotStarted;
using testing::Signalled;
using testing::StatusStanza;

using Names = std::vector<std::string>;

// --- Detection ----------------------------------------------------------------

struct JournalCase {
  // Becomes the end of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  std::string name;
  bool makeDir;
  Names entries;
  bool interrupted;
};

class DpkgInterruptedTest : public ::testing::TestWithParam<JournalCase> {};

// A name counts only when all its characters are digits: "0001.bak" fails at the dot and "-1" at
// the sign. One such name is enough, wherever the listing returns it.
TEST_P(DpkgInterruptedTest, OnlyNumberedJournalEntriesCount) {
  const JournalCase& c = GetParam();
  FakeDpkgAdmin admin;
  if (c.makeDir) std::filesystem::create_directories(admin.Path() + "/updates");
  for (const auto& e : c.entries) admin.AddUpdate(e);
  EXPECT_EQ(DpkgInterrupted(admin.Path()), c.interrupted);
}

INSTANTIATE_TEST_SUITE_P(
    Journal, DpkgInterruptedTest,
    ::testing::Values(JournalCase{"NoDirectory", false, {}, false},
                      JournalCase{"EmptyDirectory", true, {}, false},
                      JournalCase{"OnlyAnEntryBeingWritten", true, {"tmp.i"}, false},
                      JournalCase{"OtherNames", true, {"0001.bak", "x1", "-1"}, false},
                      JournalCase{"OneEntry", true, {"0000"}, true},
                      JournalCase{"EntriesBesideOneBeingWritten", true, {"tmp.i", "0007", "0008"}, true}),
    [](const auto& info) { return info.param.name; });

// A plain TEST can use the fixture's name because the parameterized tests are registered as
// "Journal/DpkgInterruptedTest", a different suite.
TEST(DpkgInterruptedTest, AMissingAdminDirectoryIsClean) {
  EXPECT_FALSE(DpkgInterrupted("/nonexistent/dpkg"));
}

// A journal directory whose listing fails may hold an entry: finishing the
// configuration is safe either way, and said.
TEST(DpkgInterruptedTest, AFailedListingCountsAsInterrupted) {
  FakeDpkgAdmin admin;
  std::filesystem::create_directories(admin.Path() + "/updates");
  // The directory still opens and only reading its entries fails, which leads to the branch after
  // the loop and not to the early return for a directory that cannot be opened. The lambda reports
  // by number: 1 means not counted as interrupted, 2 means that the warning or its error text was
  // missing, 0 means both were right.
  int got = util::WithFailingSyscall(SYS_getdents64, EIO, [&] {
    LogCapture logs;
    if (!DpkgInterrupted(admin.Path())) return 1;
    const bool warned =
        logs.Text().find("level=WARN") != std::string::npos &&
        logs.Text().find("error=\"readdir " + admin.Path() + "/updates: input/output error\"") !=
            std::string::npos;
    return warned ? 0 : 2;
  });
  EXPECT_EQ(got, 0);
}

// --- dpkg --audit -------------------------------------------------------------

TEST(ParseDpkgAuditTest, PackageLinesAmongHeadingsAndWarnings) {
  const std::string out =
      "dpkg: warning: files list file for package 'libfoo1:amd64' missing; assuming package has no "
      "files currently installed\n"
      "The following packages are only half configured, probably due to problems\n"
      "configuring them the first time.  The configuration should be retried using\n"
      "dpkg --configure <package> or the configure menu option in dselect:\n"
      " tw-demo              small package for the system-update tests\n"
      " libfoo1:amd64        a library\n"
      "\n"
      "The following packages have been unpacked but not yet configured.\n"
      "They must be configured using dpkg --configure or the configure\n"
      "menu option in dselect for them to work:\n"
      " a-very-long-package-name-indeed-x a summary cut short\n"
      " tw-demo              listed again\n"
      " Not-A-Name           upper case is never a package\n"
      "\n";
  // Names keep the order in which they first appear. " libfoo1:amd64        a library" is trimmed
  // and cut at the first blank, and the architecture stays part of the name. The second tw-demo
  // adds nothing.
  EXPECT_EQ(ParseDpkgAudit(out), (Names{"tw-demo", "libfoo1:amd64", "a-very-long-package-name-indeed-x"}));
}

TEST(ParseDpkgAuditTest, NothingListed) {
  EXPECT_EQ(ParseDpkgAudit(""), Names{});
  EXPECT_EQ(ParseDpkgAudit("dpkg: error: cannot access archive\n"), Names{});
  EXPECT_EQ(ParseDpkgAudit(" tw-demo"), Names{"tw-demo"});  // no final newline
}

// --- The status file ----------------------------------------------------------

struct StateCase {
  std::string status;
  bool unfinished;
};

class UnfinishedPackagesTest : public ::testing::TestWithParam<StateCase> {};

TEST_P(UnfinishedPackagesTest, ByStateAndErrorFlag) {
  const StateCase& c = GetParam();
  const std::string text = StatusStanza("base-files", "install ok installed") +
                           StatusStanza("tw-demo", c.status) +
                           StatusStanza("zlib1g", "install ok installed");
  EXPECT_EQ(UnfinishedPackages(text), c.unfinished ? Names{"tw-demo"} : Names{}) << c.status;
}

// The first word, what is wanted for the package, plays no part: "hold" and "purge" are not
// unfinished by themselves. The error flag counts on its own, so "install reinstreq installed" is
// unfinished although its state is installed. A value without exactly three words, such as
// "install ok", is taken as finished.
INSTANTIATE_TEST_SUITE_P(
    States, UnfinishedPackagesTest,
    ::testing::Values(StateCase{"install ok installed", false},
                      StateCase{"hold ok installed", false},
                      StateCase{"deinstall ok config-files", false},
                      StateCase{"purge ok not-installed", false},
                      StateCase{"install ok half-installed", true},
                      StateCase{"install ok unpacked", true},
                      StateCase{"install ok half-configured", true},
                      StateCase{"install ok triggers-awaited", true},
                      StateCase{"install ok triggers-pending", true},
                      StateCase{"install reinstreq installed", true},
                      StateCase{"install reinstreq half-installed", true},
                      StateCase{"install ok", false}));

TEST(UnfinishedPackagesTest, StanzasFieldsAndContinuationLines) {
  // Field order varies; a continuation line that looks like a field is
  // not one; the last stanza may lack its blank line; CRLF is tolerated.
  const std::string text =
      "Status: install ok unpacked\nPackage: first\nDescription: x\n Status: install ok installed\n\n"
      "Package: second\nDescription: y\n Package: not-a-package\nStatus: install ok half-configured\n\n"
      "\n\n"
      "Package: third\r\nStatus: install ok installed\r\n\r\n"
      "Package: fourth\nStatus: install ok triggers-pending";
  // "first" has its Status before its Package, so a stanza can be judged only at its end, and the
  // indented Status line must not overwrite the real one. The extra blank lines end stanzas
  // without a name, which add nothing. A line holding only a carriage return ends a stanza too.
  // "fourth" has no blank line after it and is added by the last call after the loop.
  EXPECT_EQ(UnfinishedPackages(text), (Names{"first", "second", "fourth"}));
  EXPECT_EQ(UnfinishedPackages(""), Names{});
}

// --- The recovery -------------------------------------------------------------

const std::string kAudit =
    "The following packages are only half configured, probably due to problems\n"
    "configuring them the first time.  The configuration should be retried using\n"
    "dpkg --configure <package> or the configure menu option in dselect:\n"
    " tw-demo              small package for the system-update tests\n"
    " tw-other             another\n";

class RecoverTest : public ::testing::Test {
 protected:
  util::Error Recover() { return RecoverInterruptedDpkg(runner_, admin_.Path()); }
  // Leaves both signs of trouble, the journal entry and a half-configured package. Unless the
  // mocked configuration clears the second, the recovery goes on to apt-get.
  void Interrupt() {
    admin_.AddUpdate("0000");
    admin_.SetStatus(StatusStanza("tw-demo", "install ok half-configured"));
  }
  // dpkg --configure -a as it goes: the journal is gone, every package
  // configured.
  shell::Result Configured(std::string_view status = "install ok installed") {
    // Both changes must be in place before this returns, since the recovery reads the status file
    // right after the command. Passing another status leaves tw-demo unfinished, which makes the
    // repair run.
    std::filesystem::remove_all(admin_.Path() + "/updates");
    admin_.SetStatus(StatusStanza("tw-demo", std::string(status)));
    return Ok();
  }

  FakeDpkgAdmin admin_;
  // Strict, so a command without an expectation fails the test; this is how the tests show that
  // nothing else ran.
  StrictMock<MockRunner> runner_;
  LogCapture logs_;
};

TEST_F(RecoverTest, ACleanDpkgRunsNothing) {
  admin_.AddUpdate("tmp.i");
  EXPECT_FALSE(Recover());
  // An empty log also shows that the status file could be read, since failing to read it would
  // leave a warning.
  EXPECT_EQ(logs_.Text(), "");
}

TEST_F(RecoverTest, InterruptedDpkgIsConfiguredAndNothingElseRuns) {
  Interrupt();
  {
    InSequence seq;
    EXPECT_CALL(runner_, Capture("dpkg --audit")).WillOnce(Return(Exited(1, kAudit)));
    // The action must be a lambda. Return(Configured()) would call Configured() while the
    // expectation is being set up, remove the journal before Recover() looks at it, and no command
    // would run. The sequence puts the audit first, while there is still something to list.
    EXPECT_CALL(runner_, Run("dpkg --configure -a")).WillOnce([this](const std::string&) { return Configured(); });
  }
  EXPECT_FALSE(Recover());
  EXPECT_THAT(logs_.Text(), HasSubstr("level=WARN source=src/system/dpkg.cc"));
  EXPECT_THAT(logs_.Text(), HasSubstr("msg=\"dpkg was interrupted by an earlier run, finishing the "
                                      "configuration of its packages\" packages=\"tw-demo tw-other\"\n"));
  EXPECT_THAT(logs_.Text(), Not(HasSubstr("level=ERROR")));
  EXPECT_THAT(logs_.Text(), Not(HasSubstr("not fully installed")));
}

TEST_F(RecoverTest, AnAuditThatFailsStillLetsTheConfigurationRun) {
  Interrupt();
  {
    InSequence seq;
    // Nothing is captured from a command that did not start, so the warning has an empty package
    // list and the recovery carries on.
    EXPECT_CALL(runner_, Capture("dpkg --audit")).WillOnce(Return(NotStarted("exec: not found")));
    EXPECT_CALL(runner_, Run("dpkg --configure -a")).WillOnce([this](const std::string&) { return Configured(); });
  }
  EXPECT_FALSE(Recover());
  EXPECT_THAT(logs_.Text(), HasSubstr("configuration of its packages\" packages=\"\"\n"));
}

TEST_F(RecoverTest, PackagesLeftUnfinishedAreRepairedOnce) {
  Interrupt();
  {
    InSequence seq;
    EXPECT_CALL(runner_, Capture("dpkg --audit")).WillOnce(Return(Ok(kAudit)));
    EXPECT_CALL(runner_, Run("dpkg --configure -a"))
        .WillOnce([this](const std::string&) { return Configured("install ok unpacked"); });
    // This leaves the fake status at "unpacked", and Recover() still succeeds: the status is not
    // read again after the repair, and a second repair would break the expectation.
    EXPECT_CALL(runner_, Run("apt-get -f install -y")).WillOnce(Return(Ok()));
  }
  EXPECT_FALSE(Recover());
  EXPECT_THAT(logs_.Text(), HasSubstr("msg=\"dpkg lists packages that are not fully installed, "
                                      "repairing them\" packages=tw-demo\n"));
}

// An unpacked package without an interruption: "dpkg -i" with a dependency
// missing.
TEST_F(RecoverTest, AnUnpackedPackageAloneIsRepairedWithoutConfiguring) {
  admin_.SetStatus(StatusStanza("base-files", "install ok installed") +
                   StatusStanza("tw-needy", "install ok unpacked"));
  EXPECT_CALL(runner_, Run("apt-get -f install -y")).WillOnce(Return(Ok()));
  EXPECT_FALSE(Recover());
  EXPECT_THAT(logs_.Text(), Not(HasSubstr("interrupted")));
}

struct FailCase {
  std::string name;
  bool interrupted;  // else only an unpacked package
  shell::Result result;
  std::string wantErr;
  std::string wantRecord;
};

// RecoverTest already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class RecoverFailsTest : public RecoverTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(RecoverFailsTest, LogsItsOwnErrorAndReturnsIt) {
  const FailCase& c = GetParam();
  if (c.interrupted) {
    Interrupt();
    InSequence seq;
    EXPECT_CALL(runner_, Capture("dpkg --audit")).WillOnce(Return(Ok(kAudit)));
    // The status still says half-configured after this failure, and no apt-get call is expected,
    // so the strict mock shows that a failed configuration ends the recovery before the repair.
    EXPECT_CALL(runner_, Run("dpkg --configure -a")).WillOnce(Return(c.result));
  } else {
    admin_.SetStatus(StatusStanza("tw-needy", "install ok unpacked"));
    EXPECT_CALL(runner_, Run("apt-get -f install -y")).WillOnce(Return(c.result));
  }
  util::Error err = Recover();
  EXPECT_EQ(err.Text(), c.wantErr);
  // When the command's result carries a run error, the returned error must still be recognizable
  // as that one beneath the added text.
  if (c.result.Err) {
    EXPECT_TRUE(err.Is(c.result.Err));
  }
  EXPECT_THAT(logs_.Text(), HasSubstr("level=ERROR source=src/system/dpkg.cc"));
  EXPECT_THAT(logs_.Text(), HasSubstr(c.wantRecord));
}

const std::string kConfigureFailed = "failed to finish the configuration of the interrupted packages";
const std::string kRepairFailed = "failed to repair the packages that are not fully installed";

INSTANTIATE_TEST_SUITE_P(
    Failures, RecoverFailsTest,
    ::testing::Values(
        FailCase{"ConfigureExitsNonZero", true, Exited(1), kConfigureFailed + ": exit status 1",
                 "msg=\"" + kConfigureFailed + "\" command=\"dpkg --configure -a\" error=\"exit status 1\"\n"},
        FailCase{"ConfigureBareExitCode", true, BareExit(2), kConfigureFailed + ": exit status 2",
                 "error=\"exit status 2\""},
        FailCase{"ConfigureFailsToRun", true, Signalled(SIGKILL), kConfigureFailed + ": signal: killed",
                 "msg=\"" + kConfigureFailed + "\" command=\"dpkg --configure -a\" error=\"signal: killed\"\n"},
        FailCase{"RepairExitsNonZero", false, Exited(100), kRepairFailed + ": exit status 100",
                 "msg=\"" + kRepairFailed + "\" command=\"apt-get -f install -y\" error=\"exit status 100\"\n"},
        FailCase{"RepairFailsToRun", false, NotStarted("exec: killed"), kRepairFailed + ": exec: killed",
                 "error=\"exec: killed\""}),
    [](const auto& info) { return info.param.name; });

TEST_F(RecoverTest, AnUnreadableStatusFileIsLoggedAndTheRunGoesOn) {
  std::filesystem::remove(admin_.Path() + "/status");
  // A directory in place of the file makes reading fail for any user, root included, which
  // removing permissions would not. No expectation is set on the mock, so the recovery must return
  // without running a command.
  std::filesystem::create_directory(admin_.Path() + "/status");
  EXPECT_FALSE(Recover());
  EXPECT_THAT(logs_.Text(), HasSubstr("level=WARN source=src/system/dpkg.cc"));
  EXPECT_THAT(logs_.Text(), HasSubstr("not looking for packages that are not fully installed\" "
                                      "error=\"read " + admin_.Path() + "/status: not a regular file\""));
}

}  // namespace
}  // namespace sys

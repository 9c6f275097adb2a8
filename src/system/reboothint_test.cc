/*
 * Checks AskRebootHint and LogRebootHint without running a real package manager. One parameterized
 * suite feeds canned command results through a mock runner for the dnf and zypper families;
 * another builds flag files in a temporary directory for the Debian family. Both compare the hint
 * with an optional<bool>, so that "no answer" stays distinct from "no reboot due". Single tests
 * cover Turris and the text of the warning.
 */
#include "system/reboothint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "system/mock_runner.h"

namespace sys {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Return;
using ::testing::StrictMock;
using testing::Exited;
using testing::LogCapture;
using testing::MockRunner;
using testing::Ok;
using testing::NotStarted;

// Dereferences the lookup unchecked, so `id` must be one that FromID knows.
Distribution Named(const char* id) { return *Distribution::FromID(id); }

// Takes the result by value, so a table row can attach output to a fresh Ok() or Exited(1) in a
// single expression.
shell::Result Output(shell::Result r, std::string out) {
  r.Output = std::move(out);
  return r;
}

// Two bullets amid prose: only "glibc" and "systemd" may come out, which shows that the "* "
// prefix drops the other lines.
const char* const kGlibcDue =
    "Core libraries or services have been updated since boot-up:\n"
    "  * glibc\n"
    "  * systemd\n"
    "\n"
    "Reboot is required to fully utilize these updates.\n"
    "More information: https://access.redhat.com/solutions/27943\n";

// One command, its canned result and the hint expected from it. `name` becomes part of the test's
// name, so it must be unique within the suite and hold only letters and digits.
struct CommandCase {
  std::string name;
  const char* id;
  const char* command;
  bool captured;  // asked with Capture (its output read), else Quiet
  shell::Result result;
  std::optional<bool> want;  // empty: no answer
  std::vector<std::string> named;
};

class AskByCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(AskByCommand, ReadsTheExitStatusAndTheNames) {
  const CommandCase& c = GetParam();
  // Strict, so a call without an expectation fails the test: using Quiet where Capture is due, or
  // running a second command, is caught.
  StrictMock<MockRunner> runner;
  if (c.captured) {
    EXPECT_CALL(runner, Capture(c.command)).WillOnce(Return(c.result));
  } else {
    EXPECT_CALL(runner, Quiet(c.command)).WillOnce(Return(c.result));
  }
  LogCapture logs;
  // The flag path does not matter here, since the command families never read it.
  std::optional<RebootHint> hint = AskRebootHint(Named(c.id), runner, "/nonexistent/reboot-required");
  // Must be an ASSERT: it ends the test on a mismatch, so the code below never dereferences an
  // empty `hint` or `want`.
  ASSERT_EQ(hint.has_value(), c.want.has_value());
  if (!hint) return;
  EXPECT_EQ(hint->Recommended, *c.want);
  EXPECT_EQ(hint->Source, c.command);
  EXPECT_EQ(hint->Named, c.named);
}

// The dnf rows show that status and names are needed together: exit 1 without names and exit 2
// with the full glibc listing both give no answer. For zypper the status alone decides, so exit 1
// and exit 102 part ways.
INSTANTIATE_TEST_SUITE_P(
    Families, AskByCommand,
    ::testing::Values(
        CommandCase{"DnfNothingDue", "rocky", kDnfNeedsRestarting, true,
                    Output(Ok(), "No core libraries or services have been updated since boot-up.\n"),
                    false, {}},
        CommandCase{"DnfGlibcDue", "rhel", kDnfNeedsRestarting, true, Output(Exited(1), kGlibcDue), true,
                    {"glibc", "systemd"}},
        // No dnf-plugins-core: dnf exits 1 too, but names nothing.
        CommandCase{"DnfWithoutThePlugin", "ol", kDnfNeedsRestarting, true,
                    Output(Exited(1), "No such command: needs-restarting. Please use /usr/bin/dnf --help\n"),
                    std::nullopt, {}},
        CommandCase{"DnfMissing", "centos", kDnfNeedsRestarting, true,
                    NotStarted("exec: \"dnf\": executable file not found in $PATH"), std::nullopt, {}},
        CommandCase{"DnfOtherStatus", "rocky", kDnfNeedsRestarting, true, Output(Exited(2), kGlibcDue),
                    std::nullopt, {}},
        CommandCase{"ZypperNothingDue", "sles", kZypperNeedsRebooting, false, Ok(), false, {}},
        CommandCase{"ZypperDue", "sles", kZypperNeedsRebooting, false, Exited(102), true, {}},
        CommandCase{"ZypperOldWithoutTheCommand", "sles", kZypperNeedsRebooting, false, Exited(1),
                    std::nullopt, {}},
        CommandCase{"ZypperMissing", "sles", kZypperNeedsRebooting, false, NotStarted("exec: not found"),
                    std::nullopt, {}}),
    [](const auto& info) { return info.param.name; });

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X's in place, so it needs this writable, non-const string.
    std::string tmpl = (fs::temp_directory_path() / "reboothint_test.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // Returns the path whether or not it creates the file; without `text` nothing is written, which
  // is how a case gets an absent flag.
  std::string File(const std::string& name, std::optional<std::string> text = std::nullopt) const {
    fs::path p = path_ / name;
    if (text) std::ofstream(p) << *text;
    return p.string();
  }

 private:
  fs::path path_;
};

// The state of the flag and its ".pkgs" neighbour, with the hint expected from it.
struct FileCase {
  std::string name;
  std::optional<std::string> flag;  // the file's text; empty: absent
  std::optional<std::string> pkgs;
  bool flagIsDirectory;
  std::optional<bool> want;
  std::vector<std::string> named;
};

class AskDebian : public ::testing::TestWithParam<FileCase> {};

TEST_P(AskDebian, ReadsTheFlagFileAndItsPackages) {
  const FileCase& c = GetParam();
  TempDir dir;
  std::string flag = dir.File("reboot-required", c.flag);
  // A directory at the flag's path exists but cannot be read as a file, so the error is not
  // ErrNotExist. Unlike removed permissions, this also works when the tests run as root.
  if (c.flagIsDirectory) fs::create_directory(flag);
  if (c.pkgs) dir.File("reboot-required.pkgs", c.pkgs);
  StrictMock<MockRunner> runner;  // nothing is run
  LogCapture logs;
  // Both ids belong to the same family and must give the same hint from the same files. The id is
  // streamed into the assertion to tell which one failed.
  for (const char* id : {"debian", "ubuntu"}) {
    std::optional<RebootHint> hint = AskRebootHint(Named(id), runner, flag);
    ASSERT_EQ(hint.has_value(), c.want.has_value()) << id;
    if (!hint) continue;
    EXPECT_EQ(hint->Recommended, *c.want);
    EXPECT_EQ(hint->Source, flag);
    EXPECT_EQ(hint->Named, c.named);
  }
}

// "Absent" still has a ".pkgs" file, to show that a package list without the flag neither makes a
// reboot due nor fills Named.
INSTANTIATE_TEST_SUITE_P(
    Files, AskDebian,
    ::testing::Values(FileCase{"Absent", std::nullopt, "libc6\n", false, false, {}},
                      FileCase{"FlagAlone", "*** System restart required ***\n", std::nullopt, false,
                               true, {}},
                      // Each package once, blank lines dropped.
                      FileCase{"FlagWithPackages", "*** System restart required ***\n",
                               "libc6\nlinux-image-6.1.0-13-amd64\n\nlibc6\n", false, true,
                               {"libc6", "linux-image-6.1.0-13-amd64"}},
                      FileCase{"Unreadable", std::nullopt, std::nullopt, true, std::nullopt, {}}),
    [](const auto& info) { return info.param.name; });

// With no expectations set on the strict mock, this also fails if any command is run.
TEST(AskRebootHint, TurrisHasNoSignal) {
  StrictMock<MockRunner> runner;
  EXPECT_FALSE(AskRebootHint(Named("turrisos"), runner, "/nonexistent"));
}

TEST(LogRebootHint, WarnsOnlyWhenDueAndSaysWhatWasNamed) {
  LogCapture logs;
  // The hint that is not due goes first, while the capture is still empty; after the second call
  // an empty text could no longer be checked.
  LogRebootHint(RebootHint{false, "zypper --non-interactive needs-rebooting", {}});
  EXPECT_EQ(logs.Text(), "");
  LogRebootHint(RebootHint{true, "dnf needs-restarting -r", {"glibc", "dbus"}});
  EXPECT_THAT(logs.Text(), HasSubstr("level=WARN"));
  EXPECT_THAT(logs.Text(), HasSubstr("msg=\"the distribution recommends a reboot\" source=\"dnf "
                                     "needs-restarting -r\" packages=\"glibc, dbus\""));
}

}  // namespace
}  // namespace sys

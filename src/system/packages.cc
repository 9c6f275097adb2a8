/*
 * Runs the unattended update of an installed system through its package manager. UpdateSystem
 * picks the routine for the distribution's family; each routine refreshes repository data first,
 * goes on with a log record when that refresh fails, then runs the update itself. Commands go
 * through a shell::Runner, and wrapping that in a PackageLockRunner adds the wait for a busy
 * package manager without the routines having to know. The parsers in between turn captured zypper
 * and dnf output into names, for the log and for refreshing repositories one by one. Settings for
 * child processes travel through the process environment, so they must be set before the command
 * starts.
 */
#include "system/packages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "shell/split.h"
#include "system/dpkg.h"
#include "system/words.h"
#include "util/fd.h"
#include "util/lines.h"
#include "util/syserr.h"

namespace sys {

namespace {

// "/usr/bin/apt-get" gives "apt-get"; a path without a slash comes back whole. The result points
// into `path`, so it lives no longer than that text.
std::string_view baseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether a dpkg command line changes packages: dpkg then takes the
// frontend lock itself and fails at once when another process holds it.
bool dpkgChanges(const std::vector<std::string_view>& w) {
  static constexpr std::string_view kChanging[] = {
      "--configure", "-i", "--install", "--unpack", "-r", "--remove", "-P", "--purge",
      "--triggers-only", "--set-selections", "--clear-selections"};
  // Any word may be the action, since options can stand before it, but it must match whole: "dpkg
  // --configure -a" is a change, "dpkg --audit" is not.
  for (std::size_t i = 1; i < w.size(); ++i) {
    for (std::string_view action : kChanging) {
      if (w[i] == action) return true;
    }
  }
  return false;
}

// Whether an apt, apt-get or dpkg command line changes packages, and so
// takes the dpkg frontend lock ("update" only takes the lists lock).
bool takesDpkgLock(const std::vector<std::string_view>& w) {
  // An empty command line has no w[0] to look at.
  if (w.empty()) return false;
  std::string_view program = baseName(w[0]);
  if (program == "dpkg") return dpkgChanges(w);
  if (program != "apt" && program != "apt-get") return false;
  // Only the first word that is not an option decides. "apt-get --with-new-pkgs upgrade -y" skips
  // the option and matches "upgrade"; "apt show install" stops at "show", so a package that
  // happens to be called "install" causes no wait.
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (w[i].starts_with("-")) continue;
    static constexpr std::string_view kChanging[] = {
        "install", "reinstall", "remove", "purge", "upgrade", "dist-upgrade", "full-upgrade",
        "autoremove", "autopurge", "dselect-upgrade", "build-dep", "satisfy"};
    for (std::string_view action : kChanging) {
      if (w[i] == action) return true;
    }
    return false;
  }
  return false;
}

util::Error exitStatusError(const char* what, std::int64_t code) {
  return util::Error(std::string(what) + ": exit status " + std::to_string(code));
}

}  // namespace

// The environment is set before anything else because the recovery step starts dpkg too and needs
// the same answers to prompts. setenv changes the whole process: the values replace what was there
// and stay set after the return.
util::Error updateDebian(shell::Runner& runner, const std::string& dpkgAdmin) {
  logger::Info("running apt update/upgrade/autoremove");
  // No package may stop to ask a question: the run is unattended.
  if (setenv("DEBIAN_FRONTEND", "noninteractive", 1) != 0) {
    return util::Error::Wrap("could not set DEBIAN_FRONTEND: %w", util::SysError("setenv", errno));
  }
  // Nor dpkg's own conffile prompt, which DEBIAN_FRONTEND does not cover.
  if (setenv("DPKG_FORCE", dpkgForceFlags, 1) != 0) {
    return util::Error::Wrap("could not set DPKG_FORCE: %w", util::SysError("setenv", errno));
  }

  // apt refuses to upgrade while an earlier run is left half-done.
  if (util::Error err = RecoverInterruptedDpkg(runner, dpkgAdmin)) return err;

  // A failed refresh is only logged: the upgrade can still work with the package lists already on
  // disk.
  if (shell::Result r = runner.Quiet("apt-get update"); r.Err) {
    logger::Error("failed to update all repositories", "error", r.Err);
  }

  const shell::Result upgrade = runner.Run("apt-get --with-new-pkgs upgrade -y");
  // A command that exits non-zero normally carries an Err as well, so this branch takes most
  // failures and hands the runner's error back unchanged. The status check after it covers a
  // result that has a status but no Err.
  if (upgrade.Err) {
    logger::Error("failed to upgrade all packages", "error", upgrade.Err);
    return upgrade.Err;
  }
  if (upgrade.ExitCode() != 0) {
    logger::Error("exiting, apt update failed");
    return exitStatusError("apt-get update and upgrade failed", upgrade.ExitCode());
  }

  if (shell::Result r = runner.Run("apt-get autoremove -y"); r.Err) {
    logger::Error("failed to remove unused dependencies", "error", r.Err);
    return r.Err;
  }
  return {};
}

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The last lines of a command's output, for a DEBUG record.
std::string lastLines(std::string_view output, std::size_t n = 20) {
  std::vector<std::string_view> all;
  for (std::string_view line : util::Lines(output, util::Lines::DropCR)) all.push_back(line);
  // Blank lines at the end go first, or they would use up places among the `n` lines kept.
  while (!all.empty() && all.back().find_first_not_of(" \t") == std::string_view::npos) {
    all.pop_back();
  }
  std::string out;
  // With 25 lines and n = 20 the loop starts at index 5, with 20 or fewer at 0. Comparing before
  // subtracting keeps the unsigned difference from wrapping.
  for (std::size_t i = all.size() > n ? all.size() - n : 0; i < all.size(); ++i) {
    out.append(all[i]).push_back('\n');
  }
  return out;
}

// Shows a captured command's output as Run would have.
void show(const std::string& output) {
  // WriteAll goes straight to the descriptor, past stdio's buffer; without the flush, text printed
  // earlier could appear after this output.
  std::fflush(stdout);
  if (int e = util::WriteAll(STDOUT_FILENO, output)) {
    logger::Warn("the command's output could not be shown", "error",
                 util::SysError("write", "/dev/stdout", e));
  }
}

// The value of attribute `name` in one XML start tag, entities resolved.
std::optional<std::string> xmlAttribute(std::string_view tag, std::string_view name) {
  // The leading blank ties the match to the start of an attribute name, so asking for "name"
  // cannot hit the tail of a longer name such as "nickname".
  std::string key = " " + std::string(name) + "=\"";
  std::size_t at = tag.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  at += key.size();
  std::size_t end = tag.find('"', at);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view raw = tag.substr(at, end - at);
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&apos;", '\''}, {"&quot;", '"'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}};
  std::string out;
  // One pass from left to right, and replaced text is not read again: "&amp;lt;" becomes "&lt;"
  // and not "<". An ampersand that starts none of the listed entities is copied as it is.
  for (std::size_t i = 0; i < raw.size();) {
    bool replaced = false;
    if (raw[i] == '&') {
      for (auto [entity, c] : kEntities) {
        if (raw.substr(i).starts_with(entity)) {
          out.push_back(c);
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(raw[i++]);
  }
  return out;
}

}  // namespace

UpdateExit ReadUpdateExit(Family family, std::int64_t code) {
  if (code == 0) return UpdateExit::Success;
  // The family is checked before the zypper numbers, so 102 from apt is a failure although it is a
  // success from zypper.
  if (family != Family::Suse) return UpdateExit::Failure;
  switch (code) {
    case 102: return UpdateExit::Success;
    case 103: return UpdateExit::RunAgain;
    case 106: return UpdateExit::SkippedRepositories;
    case 107: return UpdateExit::ScriptsFailed;
    default: return UpdateExit::Failure;
  }
}

// Scans for start tags instead of parsing the document. The blank in "<repo " keeps "<repo-list>"
// from matching, and a tag cut off before its '>' ends the scan with what was found so far.
std::vector<std::string> enabledZypperRepositories(std::string_view xml) {
  std::vector<std::string> out;
  for (std::size_t at = xml.find("<repo "); at != std::string_view::npos;
       at = xml.find("<repo ", at + 1)) {
    std::size_t end = xml.find('>', at);
    if (end == std::string_view::npos) break;
    std::string_view tag = xml.substr(at, end - at);
    auto alias = xmlAttribute(tag, "alias");
    // A missing "enabled" attribute compares unequal to "1", so such a repository is left out, as
    // is one with an empty alias.
    if (alias && !alias->empty() && xmlAttribute(tag, "enabled") == "1") out.push_back(*alias);
  }
  return out;
}

std::vector<std::string> failedScripts(std::string_view output) {
  std::vector<std::string> out;
  for (std::string_view line : util::Lines(output, util::Lines::DropCR)) {
    if (line.find("scriptlet failed") == std::string_view::npos) continue;
    std::size_t start = line.find('%');
    // From "warning: %post(alpha-1.2-1.noarch) scriptlet failed, exit status 3" this keeps
    // "%post(alpha-1.2-1.noarch)". Without a '%' the search starts at npos and finds nothing, and
    // the check below skips the line before substr could throw.
    std::size_t close = line.find(')', start);
    if (start == std::string_view::npos || close == std::string_view::npos) continue;
    out.emplace_back(line.substr(start, close + 1 - start));
  }
  return out;
}

std::vector<std::string> duplicatePackages(std::string_view output) {
  // One name-version-release.arch a line; anything with blanks is dnf
  // talking about itself.
  std::vector<std::string> out;
  for (std::string_view line : util::Lines(output, util::Lines::DropCR)) {
    if (line.empty() || line.find_first_of(" \t") != std::string_view::npos) continue;
    // A single word without both a dot and a hyphen cannot have the form
    // name-version-release.arch.
    if (line.find('.') == std::string_view::npos || line.find('-') == std::string_view::npos) continue;
    out.emplace_back(line);
  }
  return out;
}

util::Error RefreshZypperRepositories(shell::Runner& runner, std::vector<std::string>* failed) {
  const shell::Result list = runner.Capture(kZypperRepos);
  std::vector<std::string> repos;
  if (list.Succeeded()) repos = enabledZypperRepositories(list.Output);
  // On this path `failed` is left untouched, because a plain refresh does not tell which
  // repository was at fault.
  if (repos.empty()) return runner.Quiet(kZypperRefresh).Err;

  std::vector<std::string> bad;
  util::Error firstErr;
  for (const std::string& alias : repos) {
    // The alias becomes part of a shell command line, so it is quoted: an alias like vendor's
    // would otherwise open a quote that is not closed.
    if (util::Error err = runner.Quiet(std::string(kZypperRefresh) + " " + shell::QuoteArg(alias)).Err) {
      bad.push_back(alias);
      if (!firstErr) firstErr = err;
    }
  }
  // Written before the outcome is judged, so the caller gets the aliases even when the function
  // returns an error.
  if (failed) *failed = bad;
  if (bad.empty()) return {};
  // With two repositories, one failure is a warning and success, two are an error. The first
  // failure supplies both the text and the cause.
  if (bad.size() == repos.size()) {
    return util::Error::WithCause(
        "no repository could be refreshed (" + joined(bad) + "): " + firstErr.Text(), firstErr);
  }
  logger::Warn("some repositories could not be refreshed, going on without them", "repositories",
               joined(bad));
  return {};
}

util::Error updateSUSE(shell::Runner& runner) {
  logger::Info("running zypper refresh/update");
  std::vector<std::string> skipped;
  // An error here does not stop the update. `skipped` is kept for the warning about skipped
  // repositories further down.
  if (util::Error err = RefreshZypperRepositories(runner, &skipped)) {
    logger::Error("failed to refresh all repositories", "error", err);
  }

  // Captured, then shown: what zypper skipped and which scripts failed is
  // only in its output.
  for (int attempt = 1;; ++attempt) {
    const shell::Result update = runner.Capture(kZypperUpdate);
    show(update.Output);
    // The status is read before Err, because statuses such as 106 and 107 come with an Err
    // although they count as success here. A process that did not exit by itself has no status to
    // read and goes on to the Err check.
    if (update.End.exited()) {
      switch (ReadUpdateExit(Family::Suse, update.ExitCode())) {
        case UpdateExit::Success:
          return {};
        case UpdateExit::RunAgain:
          // Only the first attempt may repeat. A second 103 ends as success, which keeps the loop
          // from running without end.
          if (attempt == 1) {
            logger::Info("the package manager updated itself, running the update once more");
            continue;
          }
          return {};
        case UpdateExit::SkippedRepositories:
          logger::Warn("the update skipped repositories that could not be refreshed",
                       "repositories", skipped.empty() ? "unknown" : joined(skipped));
          logger::Debug("package manager output", "output", lastLines(update.Output));
          return {};
        case UpdateExit::ScriptsFailed: {
          std::vector<std::string> scripts = failedScripts(update.Output);
          logger::Warn("the packages were installed but some of their scripts failed", "scripts",
                       scripts.empty() ? "unknown" : joined(scripts));
          logger::Debug("package manager output", "output", lastLines(update.Output));
          return {};
        }
        case UpdateExit::Failure:
          break;
      }
    }
    if (update.Err) {
      logger::Error("failed to update all repositories", "error", update.Err);
      return update.Err;
    }
    logger::Error("exiting, suse update failed");
    return exitStatusError("suse update failed", update.ExitCode());
  }
}

util::Error updateRedHat(shell::Runner& runner) {
  logger::Info("running yum repolist/update");
  // Fetches every repository's metadata now, whatever metadata_expire says:
  // an update published while dnf's cache is young is installed in this run.
  if (shell::Result r = runner.Quiet(kYumRefresh); r.Err) {
    logger::Error("failed to fetch all repositories", "error", r.Err);
  }

  // Two versions of one package in the rpm database: an earlier run was cut
  // off mid-transaction. Removing either could break the host, so only say.
  // installonly packages (kernels) are not listed.
  if (shell::Result r = runner.Capture(kDnfDuplicates); r.Err) {
    // The check is only informative, so a system where the query cannot run still gets its update.
    logger::Debug("could not look for duplicate packages", "error", r.Err);
  } else if (std::vector<std::string> dups = duplicatePackages(r.Output); !dups.empty()) {
    logger::Warn(
        "the rpm database holds two versions of some packages, left by an interrupted update; "
        "nothing is removed",
        "packages", joined(dups));
  }

  const shell::Result update = runner.Run(kYumUpdate);
  if (update.Err) {
    logger::Error("failed to update all packages", "error", update.Err);
    return update.Err;
  }
  if (update.ExitCode() != 0) {
    logger::Error("exiting, yum update failed");
    return exitStatusError("yum update failed", update.ExitCode());
  }
  return {};
}

// Opens its own file description and asks the kernel who would conflict. The answer holds only for
// that moment: the lock may be taken right after the return.
bool IsFileLocked(const std::string& path) {
  // Without blocking: a FIFO put there must not hang the update.
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return false;
  // An OFD query sees classic locks (apt's and dpkg's) and OFD locks, of
  // other processes and of this one alike.
  struct flock fl {};
  // Asking for a write lock makes both read and write locks count as conflicts. The zeroed start
  // and length cover the whole file, and l_pid must be zero for an OFD command.
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_GETLK, &fl) != 0) return false;
  // The kernel sets l_type to F_UNLCK when nothing conflicts, and otherwise describes the lock
  // that is in the way.
  return fl.l_type != F_UNLCK;
}

bool WaitForPackageLock(const PackageLockWait& wait, const std::string& command) {
  auto busy = wait.busy ? wait.busy : [] { return IsFileLocked(dpkgFrontendLock); };
  auto now = wait.now ? wait.now : [] { return std::chrono::steady_clock::now(); };
  auto sleep = wait.sleep ? wait.sleep
                          : [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  const auto deadline = now() + packageLockTimeout;
  for (bool logged = false;; logged = true) {
    // The lock is looked at before the clock, so a lock that comes free during the last sleep
    // still counts as free.
    if (!busy()) return true;
    if (now() >= deadline) {
      logger::Warn("package manager still busy, running the command anyway", "command", command,
                   "waited_seconds", packageLockTimeout.count());
      return false;
    }
    if (!logged) {
      logger::Info("package manager is busy, waiting for its lock", "command", command,
                   "timeout_seconds", packageLockTimeout.count());
    }
    sleep(packageLockPollInterval);
  }
}

// Only a reference to `inner` is kept, so it must outlive this object.
PackageLockRunner::PackageLockRunner(shell::Runner& inner, PackageLockWait wait)
    : inner_(inner), wait_(std::move(wait)) {}

// Run, Capture and Quiet each call this before forwarding. The result of the wait is ignored on
// purpose, as the command runs either way; the words are views into `command`.
void PackageLockRunner::before(const std::string& command) {
  std::vector<std::string_view> w = Words(command);
  if (takesDpkgLock(w)) {
    WaitForPackageLock(wait_, command);
  } else if (!w.empty() && baseName(w[0]) == "zypper") {
    // The variable stays set in this process, so later zypper children inherit it too.
    std::string timeout = std::to_string(packageLockTimeout.count());
    if (setenv("ZYPP_LOCK_TIMEOUT", timeout.c_str(), 1) != 0) {
      logger::Warn("could not set ZYPP_LOCK_TIMEOUT", "error", util::SysError("setenv", errno));
    }
  }
}

shell::Result PackageLockRunner::Run(const std::string& command) {
  before(command);
  return inner_.Run(command);
}

shell::Result PackageLockRunner::Capture(const std::string& command) {
  before(command);
  return inner_.Capture(command);
}

shell::Result PackageLockRunner::Quiet(const std::string& command) {
  before(command);
  return inner_.Quiet(command);
}

util::Error UpdateSystem(shell::Runner& runner, const Distribution& distribution,
                         const std::string& dpkgAdmin) {
  switch (distribution.family()) {
    case Family::Debian: return updateDebian(runner, dpkgAdmin);
    case Family::RedHat: return updateRedHat(runner);
    case Family::Suse: return updateSUSE(runner);
    // Families without a routine leave the switch, are logged and return success with no command
    // run.
    case Family::Turris:
    case Family::None: break;
  }
  logger::Error("unknown distribution", "distribution", distribution.ID());
  return {};
}

util::Error UpdateSystem(shell::Runner& runner, std::string_view id, const std::string& dpkgAdmin) {
  auto distribution = Distribution::FromID(id);
  if (!distribution) {
    logger::Error("unknown distribution", "distribution", id);
    return {};
  }
  return UpdateSystem(runner, *distribution, dpkgAdmin);
}

}  // namespace sys

/*
 * Drives an unattended package update. UpdateSystem chooses a routine by distribution id, and the
 * routine sends its commands one after another through a shell::Runner. A refresh that fails is
 * logged and the upgrade still runs, while a failed upgrade ends the routine with an error.
 * PackageLockRunner wraps another runner: it looks at each command line, waits or prepares the
 * environment where needed, and forwards the line. Both the Debian routine and the wrapper pass
 * settings to later commands through the process environment, so those must be set before the
 * command starts.
 */
#include "system/packages.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "system/dpkg.h"
#include "system/words.h"
#include "util/fd.h"
#include "util/syserr.h"

namespace sys {

namespace {

// The result is a view into `path` and lives no longer than the text behind it. "/usr/bin/apt-get"
// gives "apt-get", and a name without a slash comes back whole.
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
  // The action may stand behind other options, so each word after the program name is tried. "dpkg
  // --configure -a" matches at once, while "dpkg --audit" matches nothing and needs no wait.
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
  if (w.empty()) return false;
  std::string_view program = baseName(w[0]);
  // The whole base name has to match, so "dpkg-query" is not taken for dpkg.
  if (program == "dpkg") return dpkgChanges(w);
  if (program != "apt" && program != "apt-get") return false;
  for (std::size_t i = 1; i < w.size(); ++i) {
    // Options may come before the subcommand: in "apt-get -f install -y" the loop passes "-f" and
    // decides on "install".
    if (w[i].starts_with("-")) continue;
    static constexpr std::string_view kChanging[] = {
        "install", "reinstall", "remove", "purge", "upgrade", "dist-upgrade", "full-upgrade",
        "autoremove", "autopurge", "dselect-upgrade", "build-dep", "satisfy"};
    for (std::string_view action : kChanging) {
      if (w[i] == action) return true;
    }
    // The first word without a leading dash decides, so a later argument that happens to be called
    // "install" cannot match.
    return false;
  }
  return false;
}

util::Error exitStatusError(const char* what, std::int64_t code) {
  return util::Error(std::string(what) + ": exit status " + std::to_string(code));
}

}  // namespace

// Both variables are set before the recovery because its dpkg run needs them as much as apt-get
// does. They remain set in this process after the return.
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

  // Not fatal: apt can still upgrade from the package lists it already has.
  if (shell::Result r = runner.Quiet("apt-get update"); r.Err) {
    logger::Error("failed to update all repositories", "error", r.Err);
  }

  // With --with-new-pkgs, an upgrade that needs a package not yet installed goes ahead instead of
  // being held back.
  const shell::Result upgrade = runner.Run("apt-get --with-new-pkgs upgrade -y");
  if (upgrade.Err) {
    logger::Error("failed to upgrade all packages", "error", upgrade.Err);
    return upgrade.Err;
  }
  // Covers a result that carries a non-zero code but no Err; without this check it would pass for
  // success.
  if (upgrade.ExitCode != 0) {
    logger::Error("exiting, apt update failed");
    return exitStatusError("apt-get update and upgrade failed", upgrade.ExitCode);
  }

  // Only Err counts here. A bare non-zero exit code leaves the update successful, since the
  // upgrade itself is already done.
  if (shell::Result r = runner.Run("apt-get autoremove -y"); r.Err) {
    logger::Error("failed to remove unused dependencies", "error", r.Err);
    return r.Err;
  }
  return {};
}

// The outcome of the update alone decides the returned error; the refresh can only add a log
// record.
util::Error updateSUSE(shell::Runner& runner) {
  logger::Info("running zypper refresh/update");
  if (shell::Result r = runner.Quiet("zypper refresh"); r.Err) {
    logger::Error("failed to refresh all repositories", "error", r.Err);
  }

  const shell::Result update = runner.Run("zypper update -y");
  if (update.Err) {
    logger::Error("failed to update all repositories", "error", update.Err);
    return update.Err;
  }
  if (update.ExitCode != 0) {
    logger::Error("exiting, suse update failed");
    return exitStatusError("suse update failed", update.ExitCode);
  }
  return {};
}

util::Error updateRedHat(shell::Runner& runner) {
  logger::Info("running yum repolist/update");
  if (shell::Result r = runner.Quiet("yum repolist"); r.Err) {
    logger::Error("failed to fetch all repositories", "error", r.Err);
  }

  const shell::Result update = runner.Run("yum update -y");
  if (update.Err) {
    logger::Error("failed to update all packages", "error", update.Err);
    return update.Err;
  }
  if (update.ExitCode != 0) {
    logger::Error("exiting, yum update failed");
    return exitStatusError("yum update failed", update.ExitCode);
  }
  return {};
}

bool IsFileLocked(const std::string& path) {
  // Without blocking: a FIFO put there must not hang the update.
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return false;
  // An OFD query sees classic locks (apt's and dpkg's) and OFD locks, of
  // other processes and of this one alike.
  struct flock fl {};
  // Asks about a write lock because it conflicts with read and write locks alike. The zeroed start
  // and length cover the whole file, and an OFD query requires the zeroed l_pid.
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_GETLK, &fl) != 0) return false;
  // The kernel has replaced `fl` with a conflicting lock, or set only its type to F_UNLCK when
  // there is none.
  return fl.l_type != F_UNLCK;
}

bool WaitForPackageLock(const PackageLockWait& wait, const std::string& command) {
  auto busy = wait.busy ? wait.busy : [] { return IsFileLocked(dpkgFrontendLock); };
  auto now = wait.now ? wait.now : [] { return std::chrono::steady_clock::now(); };
  auto sleep = wait.sleep ? wait.sleep
                          : [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
  // Fixed once before the first look, so time spent looking counts towards the limit as well as
  // the sleeps.
  const auto deadline = now() + packageLockTimeout;
  for (bool logged = false;; logged = true) {
    // Looking comes before the clock check, so a lock released during the last sleep still counts
    // as free.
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

// `inner` is kept by reference and must outlive this runner.
PackageLockRunner::PackageLockRunner(shell::Runner& inner, PackageLockWait wait)
    : inner_(inner), wait_(std::move(wait)) {}

// Each forwarding method calls this first. The result of the wait is dropped, because the command
// runs either way.
void PackageLockRunner::before(const std::string& command) {
  std::vector<std::string_view> w = Words(command);
  if (takesDpkgLock(w)) {
    WaitForPackageLock(wait_, command);
  } else if (!w.empty() && baseName(w[0]) == "zypper") {
    std::string timeout = std::to_string(packageLockTimeout.count());
    // A failure here costs only zypper's longer wait, so it is logged and the command still runs.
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

util::Error UpdateSystem(shell::Runner& runner, std::string_view id, const std::string& dpkgAdmin) {
  // Ids are compared exactly and with case, so "Debian" ends up as unknown.
  if (id == "debian" || id == "ubuntu") return updateDebian(runner, dpkgAdmin);
  if (id == "rhel" || id == "rocky" || id == "centos") return updateRedHat(runner);
  if (id == "sles") return updateSUSE(runner);
  logger::Error("unknown distribution", "distribution", id);
  return {};
}

}  // namespace sys

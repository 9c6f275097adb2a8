// Updates every installed package with the distribution's package manager.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/runner.h"
#include "system/dpkg.h"
#include "system/osrelease.h"
#include "util/error.h"

namespace sys {

// dpkg's force flags for the unattended Debian update: the built-in defaults
// (DPKG_FORCE replaces them) plus keeping a locally changed configuration
// file instead of stopping at dpkg's prompt, which with stdin at end of file
// would fail and leave packages half-configured.
inline constexpr const char* dpkgForceFlags = "security-mac,downgrade,confdef,confold";

// Held by apt, dpkg and unattended-upgrades for the whole of a package
// operation.
inline constexpr const char* dpkgFrontendLock = "/var/lib/dpkg/lock-frontend";

// The longest wait for a busy package manager, and the pause between looks.
inline constexpr std::chrono::seconds packageLockTimeout{600};
inline constexpr std::chrono::seconds packageLockPollInterval{1};

// Whether some process holds a record lock (fcntl, classic or OFD) on the
// file at `path`. Only looks: the lock is not taken. A missing or unreadable
// file counts as free.
bool IsFileLocked(const std::string& path);

// A wait for the package manager's lock: a look at the lock, a clock and a
// sleep. Parts left empty are the real ones (the dpkg frontend lock).
struct PackageLockWait {
  std::function<bool()> busy;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::seconds)> sleep;
};

// Waits until the lock is free, looking at once and then every second, at
// most packageLockTimeout. Logs INFO once when it has to wait, and WARN when
// it gives up. True when the lock was free at the end.
bool WaitForPackageLock(const PackageLockWait& wait, const std::string& command);

// The runner given to the package-manager steps of system-update. Command
// lines pass through unchanged; before one that takes the package manager's
// lock it
// - (apt, apt-get: install, upgrade, autoremove and the like; dpkg:
//   --configure, --install, --remove and the like) waits for the dpkg
//   frontend lock with WaitForPackageLock, then runs the command anyway;
// - (zypper) sets ZYPP_LOCK_TIMEOUT to 600 in the environment, so that
//   zypper itself waits for its lock that long.
// yum waits for its own lock; everything else runs at once.
class PackageLockRunner : public shell::Runner {
 public:
  explicit PackageLockRunner(shell::Runner& inner, PackageLockWait wait = {});
  shell::Result Run(const std::string& command) override;
  shell::Result Capture(const std::string& command) override;
  shell::Result Quiet(const std::string& command) override;

 private:
  void before(const std::string& command);
  shell::Runner& inner_;
  PackageLockWait wait_;
};

// How an update's exit status reads. Every family: 0 is success. zypper
// also: 102 (a patch wants a reboot) success; 103 (zypper updated itself)
// success, run the update once more; 106 (repositories that could not be
// refreshed were skipped) and 107 (installed, but some scripts failed)
// success with a warning. Everything else fails.
enum class UpdateExit { Success, RunAgain, SkippedRepositories, ScriptsFailed, Failure };
UpdateExit ReadUpdateExit(Family family, std::int64_t code);

// The commands of the update routines.
inline constexpr const char* kYumRefresh = "yum makecache --refresh";
inline constexpr const char* kYumUpdate = "yum update -y";
inline constexpr const char* kDnfDuplicates =
    "dnf -q repoquery --disablerepo='*' --duplicates --queryformat '%{name}-%{evr}.%{arch}'";
inline constexpr const char* kZypperRepos = "zypper --non-interactive --xmlout repos";
inline constexpr const char* kZypperRefresh = "zypper --non-interactive refresh";
inline constexpr const char* kZypperUpdate =
    "zypper --non-interactive update -y --auto-agree-with-licenses";

// Refreshes zypper's enabled repositories one by one, so that one that
// cannot be reached does not hold back the others: some failing is a WARN
// naming them, and success; none refreshed is an error. `failed`, when
// given, receives the aliases that failed. Without a readable list of
// repositories, one plain refresh decides.
util::Error RefreshZypperRepositories(shell::Runner& runner,
                                      std::vector<std::string>* failed = nullptr);

// The enabled repositories' aliases in the output of kZypperRepos.
std::vector<std::string> enabledZypperRepositories(std::string_view xml);

// The failed scripts zypper names in its output ("%post(name-1-1.noarch)").
std::vector<std::string> failedScripts(std::string_view output);

// Packages in the output of kDnfDuplicates.
std::vector<std::string> duplicatePackages(std::string_view output);

// The routine of `distribution`; one without a routine (Turris OS) is
// logged as "unknown distribution" and left alone (success). `dpkgAdmin` is
// dpkg's administrative directory, where the Debian routine looks for an
// interrupted dpkg.
util::Error UpdateSystem(shell::Runner& runner, const Distribution& distribution,
                         const std::string& dpkgAdmin = dpkgAdminDir);
// The same for the distribution named `id`; an unknown one as above.
util::Error UpdateSystem(shell::Runner& runner, std::string_view id,
                         const std::string& dpkgAdmin = dpkgAdminDir);

// First finishes what an interrupted dpkg left (RecoverInterruptedDpkg).
util::Error updateDebian(shell::Runner& runner, const std::string& dpkgAdmin = dpkgAdminDir);
util::Error updateRedHat(shell::Runner& runner);
util::Error updateSUSE(shell::Runner& runner);

}  // namespace sys

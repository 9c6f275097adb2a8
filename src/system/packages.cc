#include "system/packages.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "logger/logger.h"
#include "util/syserr.h"

namespace sys {

namespace {

util::Error exitStatusError(const char* what, std::int64_t code) {
  return util::Error(std::string(what) + ": exit status " + std::to_string(code));
}

}  // namespace

util::Error updateDebian(shell::Runner& runner) {
  logger::Info("running apt update/upgrade/autoremove");
  // No package may stop to ask a question: the run is unattended.
  if (setenv("DEBIAN_FRONTEND", "noninteractive", 1) != 0) {
    return util::Error::Wrap("could not set DEBIAN_FRONTEND: %w", util::SysError("setenv", errno));
  }

  if (shell::Result r = runner.Quiet("apt-get update"); r.Err) {
    logger::Error("failed to update all repositories", "error", r.Err);
  }

  const shell::Result upgrade = runner.Run("apt-get --with-new-pkgs upgrade -y");
  if (upgrade.Err) {
    logger::Error("failed to upgrade all packages", "error", upgrade.Err);
    return upgrade.Err;
  }
  if (upgrade.ExitCode != 0) {
    logger::Error("exiting, apt update failed");
    return exitStatusError("apt-get update and upgrade failed", upgrade.ExitCode);
  }

  if (shell::Result r = runner.Run("apt-get autoremove -y"); r.Err) {
    logger::Error("failed to remove unused dependencies", "error", r.Err);
    return r.Err;
  }
  return {};
}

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

util::Error UpdateSystem(shell::Runner& runner, std::string_view id) {
  if (id == "debian" || id == "ubuntu") return updateDebian(runner);
  if (id == "rhel" || id == "rocky" || id == "centos") return updateRedHat(runner);
  if (id == "sles") return updateSUSE(runner);
  logger::Error("unknown distribution", "distribution", id);
  return {};
}

}  // namespace sys

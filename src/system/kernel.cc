/*
 * Decides whether the node should restart into another kernel, and requests the restart. The image
 * names under /boot yield one version string, which is compared as text with the trimmed output of
 * "uname -r"; when the two are equal nothing more happens. Listing, uname and disk check each
 * return on failure, so the reboot command is reached after all three have succeeded. The caller's
 * callback has to run before reboot(), because a reboot that works ends the process in there.
 */
#include "system/kernel.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "disk/disk.h"
#include "logger/logger.h"
#include "system/vercmp.h"
#include "util/dir.h"
#include "util/quote.h"

namespace sys {

namespace {

// The dash is part of the prefix, so plain "vmlinuz" and "vmlinuz.old" do not match. Its length is
// also what getInstalledKernel cuts off to get the version.
constexpr std::string_view kImagePrefix = "vmlinuz-";
constexpr const char* kRunningKernelCommand = "uname -r";
constexpr const char* kRebootCommand = "reboot --force";
constexpr std::chrono::seconds kRebootGracePeriod{300};

// The result is a view into `s`, so the text behind it must outlive the result. Blank input gives
// an empty view.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  // `last` is the index of a character to keep, hence the + 1: for "6.1\n" first is 0 and last is
  // 2, which gives length 3.
  return s.substr(first, last - first + 1);
}

// Names in `directory` that start with "vmlinuz-", in byte order. A
// directory that cannot be opened has none; one that fails to be read is an
// error: half a listing could make an older kernel look like the newest.
util::Expected<std::vector<std::string>> listImages(const std::string& directory) {
  std::vector<std::string> names;
  util::DirReader dir(directory);
  if (!dir.Opened()) return names;
  while (const dirent* entry = dir.Next()) {
    std::string_view name = entry->d_name;
    if (name.starts_with(kImagePrefix)) names.emplace_back(name);
  }
  // The loop ends both at the end of the directory and on a failed read; Err() tells the two
  // apart.
  if (dir.Err()) return util::Fail(dir.Err());
  // Directory order is arbitrary. Sorting makes the choice between equal versions repeatable:
  // "5.01" comes before "5.1" and is kept.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

util::Expected<std::string> getInstalledKernel(const std::string& directory) {
  auto images = listImages(directory);
  if (!images) return util::Fail(images.error());
  std::string best;
  for (const std::string& name : *images) {
    std::string_view version = std::string_view(name).substr(kImagePrefix.size());
    if (version.find("rescue") != std::string_view::npos) continue;
    // On a tie the earlier name stays.
    if (best.empty() || compareKernelVersions(version, best) > 0) best = version;
  }
  return best;
}

util::Error reboot(shell::Runner& runner, const std::string& installed, const std::string& running) {
  logger::Info("a newer kernel is installed, rebooting now", "installed_kernel", installed,
               "running_kernel", running);
  const shell::Result result = runner.Run(kRebootCommand);
  // Looked at before the exit code, since a command that could not run may still carry exit code
  // 0.
  if (result.Err) {
    logger::Error("failed to trigger reboot", "error", result.Err);
    return util::Error::WithCause("running " + util::Quote(kRebootCommand) + ": " + result.Err.Text(),
                                   result.Err);
  }
  if (result.ExitCode() != 0) {
    logger::Error("reboot command exited non-zero", "exit_code", result.ExitCode());
    return util::Error(util::Quote(kRebootCommand) + " exited with status " +
                       std::to_string(result.ExitCode()));
  }
  logger::Info("reboot requested, waiting for the system to shut down");
  // One wait: the shutdown ends the process long before it is over.
  std::this_thread::sleep_for(kRebootGracePeriod);
  logger::Error("still running after the reboot request, reboot did not take effect");
  return util::Error("system did not reboot within the grace period");
}

util::Error CheckKernelAndRebootIfNeeded(shell::Runner& runner, bool noReboot,
                                         const std::function<void(KernelDecision)>& decided) {
  auto tell = [&](bool newer, bool rebooting) {
    if (decided) decided(KernelDecision{newer, rebooting});
  };
  auto installed = getInstalledKernel(bootDirectory);
  if (!installed) {
    logger::Error("error occurred while trying to find kernel", "error", installed.error());
    return installed.error();
  }
  // Must come before the comparison below: an empty name differs from any running kernel and would
  // lead to a reboot.
  if (installed->empty()) {
    logger::Warn("looks like no kernel is installed on the node");
    tell(false, false);
    return {};
  }

  const shell::Result uname = runner.Capture(kRunningKernelCommand);
  if (uname.Err) {
    logger::Error("Failed to fetch Running Kernel", "error", uname.Err);
    return uname.Err;
  }
  // The output of uname ends in a newline; left in place, it would make equal versions differ and
  // cause a reboot on every check.
  const std::string running(trimSpace(uname.Output));

  // Any difference counts: the running kernel may be one that is gone.
  if (*installed == running) {
    logger::Info("running kernel is already the newest installed kernel, no reboot needed", "kernel",
                 running);
    tell(false, false);
    return {};
  }
  if (noReboot) {
    logger::Info("a newer kernel is installed but reboot is disabled, not rebooting",
                 "installed_kernel", *installed, "running_kernel", running);
    tell(true, false);
    return {};
  }
  // Comes after the noReboot exit, so a host that is not to be rebooted does not fail here for
  // lack of room.
  if (util::Error err = disk::CheckDiskSize()) {
    logger::Error("unable to check disk size", "error", err);
    tell(true, false);
    return err;
  }
  tell(true, true);
  return reboot(runner, *installed, running);
}

}  // namespace sys

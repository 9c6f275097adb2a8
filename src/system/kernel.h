// Reboots into a newer kernel: finds the newest kernel image under /boot,
// compares it with the running kernel and, when they differ and there is
// room on "/" and "/boot", forces a reboot.
#pragma once

#include <functional>
#include <string>

#include "shell/runner.h"
#include "util/error.h"

namespace sys {

// Where kernel images are installed.
inline constexpr const char* bootDirectory = "/boot";

// What the kernel check decided, told before a reboot is requested.
struct KernelDecision {
  // The newest installed kernel is not the running one.
  bool NewerInstalled = false;
  // A reboot is about to be requested.
  bool Rebooting = false;
};

// Checks the running kernel against the newest installed one and reboots
// when they differ, unless `noReboot`. When the reboot takes effect the
// process ends during the wait and this never returns. `decided`, when
// given, hears the decision once it is made (not when the check fails
// before it).
util::Error CheckKernelAndRebootIfNeeded(
    shell::Runner& runner, bool noReboot,
    const std::function<void(KernelDecision)>& decided = nullptr);

// The version name ("6.1.0-13-amd64") of the newest "vmlinuz-*" image in
// `directory`, skipping rescue images; empty when there is none. A missing
// directory or one that cannot be opened counts as empty; a listing that
// fails part way is an error ("readdir DIR: reason").
util::Expected<std::string> getInstalledKernel(const std::string& directory);

// Forces a reboot and waits for the shutdown to end the process; returns only
// when the machine stayed up.
util::Error reboot(shell::Runner& runner, const std::string& installed, const std::string& running);

}  // namespace sys

// The distribution's own view of whether the host should reboot after an
// update (a new C library, systemd, firmware), beside the program's kernel
// check. Only reported: the program reboots for a newer kernel alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/runner.h"
#include "system/osrelease.h"

namespace sys {

// Made by Debian's and Ubuntu's packages that want a reboot; the ".pkgs"
// file beside it names them, one a line.
inline constexpr const char* kRebootRequiredFile = "/run/reboot-required";
// dnf-plugins-core: exit 1 and the packages listed when a reboot is due.
inline constexpr const char* kDnfNeedsRestarting = "dnf needs-restarting -r";
// Exit 102 when a reboot is due; zypper names no packages.
inline constexpr const char* kZypperNeedsRebooting = "zypper --non-interactive needs-rebooting";

struct RebootHint {
  bool Recommended = false;
  // What was asked: the command line or the file.
  std::string Source;
  // What the distribution named as the reason; may be empty.
  std::vector<std::string> Named;
};

// Asks the distribution. Empty when it has no such signal (Turris OS), its
// tool is missing or its answer cannot be read.
std::optional<RebootHint> AskRebootHint(const Distribution& distribution, shell::Runner& runner,
                                        const std::string& rebootRequiredFile = kRebootRequiredFile);

// WARN "the distribution recommends a reboot" when it does.
void LogRebootHint(const RebootHint& hint);

// The packages `dnf needs-restarting -r` lists ("  * glibc").
std::vector<std::string> namedByNeedsRestarting(const std::string& output);

}  // namespace sys

// Finishing what an earlier, cut-off package run left half-done on Debian
// and Ubuntu, before the upgrade: apt refuses to upgrade while dpkg is
// interrupted, so every later run would fail the same way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/runner.h"
#include "util/error.h"

namespace sys {

// dpkg's administrative directory on every Debian system.
inline constexpr const char* dpkgAdminDir = "/var/lib/dpkg";

// Whether dpkg was interrupted, looked at the way apt does: a journal entry
// (a name of digits only) in the "updates" directory under `adminDir`. A
// directory that cannot be opened counts as clean; one whose listing fails
// part way counts as interrupted (WARN record).
bool DpkgInterrupted(const std::string& adminDir);

// The package names that "dpkg --audit" lists, in order and each once.
// Package lines are indented; anything else (headings, dpkg's warnings) is
// skipped.
std::vector<std::string> ParseDpkgAudit(std::string_view output);

// The packages that dpkg's status file (its text) shows not fully
// installed: half-installed, unpacked, half-configured, awaiting or with
// pending triggers, or marked for reinstallation.
std::vector<std::string> UnfinishedPackages(std::string_view status);

// Before the upgrade: when dpkg was interrupted, finishes the configuration
// of its packages ("dpkg --configure -a"); then, when dpkg's status still
// shows packages not fully installed, repairs them once
// ("apt-get -f install -y"). On a clean dpkg nothing runs. A command that
// fails is logged and its error returned; the caller's upgrade must not
// run then.
util::Error RecoverInterruptedDpkg(shell::Runner& runner, const std::string& adminDir);

}  // namespace sys

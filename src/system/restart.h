// Processes that still run code replaced by a package update: executables
// and shared libraries under the system's program and library directories
// that were deleted or replaced while mapped. Only /proc is read, so this
// works the same on every distribution; nothing is restarted.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sys {

// Where the running processes are listed.
inline constexpr const char* kProcRoot = "/proc";

// The unit of a process outside any service: "outside a service (COMMAND)".
inline constexpr const char* kOutsideService = "outside a service";

// One process running replaced code.
struct StaleProcess {
  pid_t Pid = 0;
  // The systemd service it belongs to, or "outside a service (COMMAND)".
  std::string Unit;
  // The replaced files it maps (sorted, without the " (deleted)" mark).
  std::vector<std::string> Files;
};

struct RestartScan {
  // In ascending pid order.
  std::vector<StaleProcess> Processes;

  // The distinct units, sorted.
  std::vector<std::string> Units() const;
};

// Scans every process under `procRoot` (production: kProcRoot), leaving out
// `self` and its children. Processes that vanish or cannot be read are
// skipped. Empty when `procRoot` itself cannot be opened; a listing that
// fails part way keeps what it found (WARN record).
std::optional<RestartScan> ScanRestartNeeded(const std::string& procRoot, pid_t self);

// Logs the scan: one WARN naming the units (the first `maxUnits`, then
// "and N more"), DEBUG per process; nothing when no process is stale.
void LogRestartNeeded(const RestartScan& scan, std::size_t maxUnits = 50);

// --- the pieces, for tests ---------------------------------------------------

// Whether `path` lies under a directory that holds programs or libraries.
bool isSystemCodePath(std::string_view path);

// Adds to `files` the replaced code files mapped in the text of a maps file:
// executable mappings whose path ends in " (deleted)" and lies under a
// system directory.
void replacedMappings(std::string_view maps, std::vector<std::string>& files);

// The first path component ending in ".service" of the systemd hierarchy in
// a cgroup file's text (the "name=systemd" line if there is one, else the
// unified "0::" line); empty when there is none.
std::string serviceFromCgroup(std::string_view cgroup);

// The parent pid from the text of a stat file; -1 when it cannot be parsed.
pid_t parentFromStat(std::string_view stat);

}  // namespace sys

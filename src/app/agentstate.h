// What both workflows know of the local agent beyond its command lines:
// which environment a run uses, whether the agent is disabled and by whom,
// the heal of one left disabled, and system-update's run lock, which keeps
// an update and that heal apart.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "api/velmora.h"
#include "util/error.h"
#include "util/filelock.h"

namespace app {

inline constexpr const char* kDefaultEnvironment = "master";

// The run's environment: the requested one, else the API's, else "master".
std::string resolveOpenvoxEnvironment(api::VelmoraClient& client, const std::string& certname,
                                      const std::string& requested, bool opensource);

// The reason system-update disables the agent with; an agent disabled for
// any other reason is an operator's.
inline constexpr const char* kDisableReason = "puppet has been disabled by the system-update";

// Held by a system-update from before it reads the agent's disable lock to
// the end of the run (flock: the kernel lets go when the process dies); the
// holder's pid is written in it.
inline constexpr const char* kUpdateRunLockFile = "/run/tarnwick-cli-system-update.lock";
// How long a system-update waits for a run-openvox that holds the run lock
// while it enables an agent left disabled (one agent command).
inline constexpr std::chrono::seconds kUpdateRunLockWait{30};

// Takes system-update's run lock at `path`. When another system-update holds
// it: "another system-update is running (pid N)", wrapping ErrAnotherUpdate.
// Any other failure to take it is returned as such.
extern const util::Error ErrAnotherUpdate;
util::Expected<util::FileLock> lockUpdateRun(const std::string& path);

// Takes the same lock shared, as run-openvox does while it enables an agent
// left disabled: an error wrapping util::ErrLocked while a system-update
// holds it.
util::Expected<util::FileLock> lockUpdateRunShared(const std::string& path);

// Whether the agent is disabled, and by whom, as its disable lock says.
enum class agentDisable {
  Enabled,     // no lock (any failure to find it counts as absent)
  ByUs,        // "disabled_message" is exactly kDisableReason
  ByOperator,  // any other reason, or none
  Empty,       // a lock with no content
  Unreadable,  // cannot be read, or is not a JSON object
};
struct agentDisableLock {
  agentDisable kind = agentDisable::Enabled;
  std::string error;  // why an unreadable lock could not be read
};
agentDisableLock readAgentDisableLock(const std::string& path);

// The heal of an agent that an earlier system-update disabled and did not
// live to enable again (SIGKILL, the OOM killer, a power cut), for a run
// that holds the run lock, so that no other update can be under way. Only
// the program's own reason counts: WARN, then `enable`; then `stillDisabled`
// tells whether it worked. Any other lock is left alone (an empty or
// unreadable one says so).
enum class healOutcome { NotNeeded, Healed, Failed };
healOutcome healAgentLeftDisabled(const agentDisableLock& lock,
                                  const std::function<util::Error()>& enable,
                                  const std::function<bool()>& stillDisabled);

}  // namespace app

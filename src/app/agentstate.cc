/*
 * Settles which environment an agent run uses, reads who disabled the agent, and keeps a
 * system-update apart from the heal of an agent left disabled. The heal acts on the state that
 * readAgentDisableLock classified, and only when the reason is the program's own. It takes no run
 * lock itself, so its caller must already hold one. Both sides use one lock file, which an update
 * takes exclusively and a heal takes shared.
 */
#include "app/agentstate.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "logger/logger.h"
#include "puppet/puppet.h"
#include "util/file.h"
#include "util/syserr.h"

namespace app {

std::string resolveOpenvoxEnvironment(api::VelmoraClient& client, const std::string& certname,
                                      const std::string& requested, bool opensource) {
  // An explicit request wins over everything, so neither the opensource flag nor the API is looked
  // at. Without one, an opensource run stops at the default before any API call.
  if (!requested.empty()) {
    logger::Info("using the environment given on the command line", "environment", requested);
    return requested;
  }
  if (opensource) return kDefaultEnvironment;
  auto env = client.GetServerEnvironment(certname);
  if (!env) {
    logger::Warn("could not fetch the environment from Velmora, falling back to the default",
                 "error", env.error(), "environment", kDefaultEnvironment);
    return kDefaultEnvironment;
  }
  if (env->empty()) {
    logger::Warn("Velmora returned no environment, falling back to the default", "environment",
                 kDefaultEnvironment);
    return kDefaultEnvironment;
  }
  return *env;
}

namespace {

// The holder's pid as it wrote it; 0 when there is none. A holder that has
// only just taken the lock writes it a moment later.
pid_t updateLockHolder(const std::string& path) {
  // Twenty tries 50 ms apart bound the wait at about a second, so a file without a readable pid
  // delays the error message but cannot hang it.
  for (int i = 0; i < 20; ++i) {
    if (auto text = util::ReadFile(path, 64)) {
      if (auto pid = puppet::ParseRunLockPid(*text)) return *pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

}  // namespace

const util::Error ErrAnotherUpdate("another system-update is running");

util::Expected<util::FileLock> lockUpdateRun(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kUpdateRunLockWait;
  for (;;) {
    auto lock = util::FileLock::Try(path, util::FileLock::Exclusive, true);
    if (lock) {
      // Written only once the lock is held, so the pid is that of the holder.
      if (int err = lock->Write(std::to_string(::getpid()) + "\n")) {
        return util::Fail(util::SysError("write", path, err));
      }
      return lock;
    }
    if (!lock.error().Is(util::ErrLocked)) return lock;
    // Only another system-update takes it exclusively; a run-openvox that
    // enables the agent holds it shared, for one agent command.
    auto shared = util::FileLock::Try(path, util::FileLock::Shared, true);
    // A refused shared lock points to an exclusive holder, so the call gives up at once. A granted
    // one means only shared holders were in the way, which is worth retrying until the deadline.
    if (!shared || std::chrono::steady_clock::now() > deadline) {
      pid_t pid = updateLockHolder(path);
      return util::Fail(util::Error::WithCause(
          ErrAnotherUpdate.Text() + " (pid " +
              (pid > 0 ? std::to_string(pid) : std::string("unknown")) + ")",
          ErrAnotherUpdate));
    }
    // Released before the sleep, so that this probe does not keep other exclusive takers out for
    // the 100 ms.
    shared->Release();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

util::Expected<util::FileLock> lockUpdateRunShared(const std::string& path) {
  return util::FileLock::Try(path, util::FileLock::Shared, true);
}

agentDisableLock readAgentDisableLock(const std::string& path) {
  auto text = util::ReadFile(path, util::kSmallFileMax);
  if (!text) {
    if (text.error().Is(util::ErrNotExist)) return {agentDisable::Enabled, ""};
    return {agentDisable::Unreadable, text.error().Text()};
  }
  // Checked before parsing, because blank text is not valid JSON and would otherwise come out as
  // Unreadable.
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) return {agentDisable::Empty, ""};
  // The false argument turns exceptions off, so malformed text gives a discarded value to test
  // for.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return {agentDisable::Unreadable, "read " + path + ": not a JSON object"};
  }
  auto reason = doc.find("disabled_message");
  // The type is tested first because get throws on a non-string: a disabled_message of 5 ends as
  // ByOperator.
  if (reason != doc.end() && reason->is_string() && reason->get<std::string>() == kDisableReason) {
    return {agentDisable::ByUs, ""};
  }
  return {agentDisable::ByOperator, ""};
}

healOutcome healAgentLeftDisabled(const agentDisableLock& lock,
                                  const std::function<util::Error()>& enable,
                                  const std::function<bool()>& stillDisabled) {
  switch (lock.kind) {
    case agentDisable::Enabled:
    case agentDisable::ByOperator:
      return healOutcome::NotNeeded;
    case agentDisable::Empty:
      logger::Warn("the agent's disable lock is empty, leaving it to the operator", "path",
                   agent::kAgentDisabledLockFile);
      return healOutcome::NotNeeded;
    case agentDisable::Unreadable:
      logger::Warn("the agent's disable lock cannot be read, leaving it to the operator", "error",
                   lock.error);
      return healOutcome::NotNeeded;
    case agentDisable::ByUs:
      break;
  }
  logger::Warn(
      "the agent was left disabled by an earlier system-update that did not finish, enabling it");
  if (util::Error err = enable()) {
    logger::Error("unable to remove agent disable file and enable puppet agent", "error", err);
  }
  // stillDisabled decides, not the result of enable: if enable reports an error but the agent is
  // no longer disabled, the outcome is Healed.
  return stillDisabled() ? healOutcome::Failed : healOutcome::Healed;
}

}  // namespace app

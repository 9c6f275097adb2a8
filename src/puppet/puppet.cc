/*
 * Turns agent operations into command lines for the runner or halvet, and judges from the agent's
 * run lock whether a run is in progress. Access to the lock, the clock and processes goes through
 * the Platform callables, which lets a test replace them. Enabling and disabling leave failures to
 * the caller to log, while RunAgent reduces a run to one number and logs the run error itself.
 * WaitForAgent combines the lock, its pid and the clock in a polling loop.
 */
#include "puppet/puppet.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "agent/agent.h"
#include "logger/logger.h"
#include "util/file.h"
#include "util/syserr.h"

namespace puppet {

namespace {

int statRunLock() {
  struct stat st;
  return ::stat(agent::kRunLockFile, &st) == 0 ? 0 : errno;
}

std::optional<pid_t> runLockPid() {
  auto text = util::ReadFile(agent::kRunLockFile, 64);
  // An unreadable lock looks the same as one without a pid, so WaitForAgent cannot take it for
  // stale.
  if (!text) return std::nullopt;
  return ParseRunLockPid(*text);
}

}  // namespace

Platform SystemPlatform() {
  // The initialisers are positional and must follow the order of Platform's fields.
  return Platform{
      &statRunLock,
      [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::seconds d) { std::this_thread::sleep_for(d); },
      &runLockPid,
      &ProcessExists,
  };
}

std::optional<pid_t> ParseRunLockPid(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  // pid_max is at most 2^22.
  if (s.empty() || s.size() > 9) return std::nullopt;
  // Nine digits at most give 999999999, which fits a 32-bit pid_t, so the sum below cannot
  // overflow.
  pid_t pid = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  // To kill(), pid 0 means the caller's own process group, so it would look like a live process.
  if (pid <= 0) return std::nullopt;
  return pid;
}

// Signal 0 delivers nothing and only makes the kernel's checks. EPERM still proves that a process
// is there; a zombie counts too until it is reaped.
bool ProcessExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

Service::Service(shell::Runner& runner, std::optional<halvet::Halvet> halvet,
                 api::VelmoraClient& apiClient, std::string certName, std::string openvoxServer,
                 bool opensource, Platform platform)
    : runner_(&runner),
      halvet_(std::move(halvet)),
      apiClient_(&apiClient),
      certName_(std::move(certName)),
      openvoxServer_(std::move(openvoxServer)),
      opensource_(opensource),
      platform_(std::move(platform)) {
  // Filling every empty callable here lets the other methods call them without a check.
  Platform real = SystemPlatform();
  if (!platform_.statRunLock) platform_.statRunLock = real.statRunLock;
  if (!platform_.now) platform_.now = real.now;
  if (!platform_.sleep) platform_.sleep = real.sleep;
  if (!platform_.runLockPid) platform_.runLockPid = real.runLockPid;
  if (!platform_.processExists) platform_.processExists = real.processExists;
}

util::Error Service::RunLogged(const std::string& command) {
  // Testing halvet_ as well as the flag keeps the dereference below from meeting an empty
  // optional.
  if (opensource_ || !halvet_) return runner_->Run(command).Err;
  return halvet_->RemoteLogVelmora({command}, certName_);
}

util::Error Service::EnableAgent() { return puppet::EnableAgent(*runner_, agent::kPuppetOnPath); }

util::Error EnableAgent(shell::Runner& runner, const std::string& puppet) {
  shell::Result r = runner.Quiet(agent::EnableCommand(puppet));
  // The run error goes first so that its cause is kept by the wrapping; the exit code check then
  // catches a non-zero status that came without an error.
  if (r.Err) return util::Error::Wrap("failed to enable puppet agent: %w", r.Err);
  if (r.ExitCode() != 0) return util::Error("puppet agent enable exited with non-zero status");
  logger::Info("successfully enabled puppet");
  return {};
}

util::Error Service::DisableAgent(const std::string& reason) {
  shell::Result r = runner_->Quiet(agent::DisableCommand(reason));
  if (r.Err) return util::Error::Wrap("failed to disable puppet agent: %w", r.Err);
  if (r.ExitCode() != 0) return util::Error("puppet agent disable exited with non-zero status");
  logger::Info("successfully disabled puppet");
  return {};
}

std::int64_t Service::RunAgent(bool remoteLogged, const std::string& mode,
                               const std::string& environment) {
  std::string command = agent::UpdateRunCommand(mode, environment);

  if (remoteLogged && !opensource_) {
    // RunLogged gives only an error or none, so the agent's own exit status is not available on
    // this path.
    if (util::Error err = RunLogged(command)) {
      logger::Error("remote-logged puppet run failed", "error", err);
      return 1;
    }
    return 0;
  }

  logger::Info("running puppet agent", "mode", mode);
  shell::Result r = runner_->Run(command);
  // A run that never got to an exit status must not pass for success.
  std::int64_t code = agent::ReportedExit(r.End).value_or(1);
  // A run can carry an error and still count as a success, as with exit status 2, so the error
  // alone is not enough to log.
  if (r.Err && !agent::Succeeded(code)) logger::Error("stdout error", "error", r.Err);
  return code;
}

bool Service::IsAgentRunning() {
  int err = platform_.statRunLock();
  if (err == 0) return true;
  if (err == ENOENT) {
    logger::Debug("puppet lock file not found");
    (void)RunLogged("echo lock file not found");
  } else {
    logger::Debug("error checking lock file", "error", util::SysError("stat", agent::kRunLockFile, err));
    (void)RunLogged("echo error checking lock file");
  }
  // A look-up that failed for another reason also counts as not running, and so ends WaitForAgent.
  return false;
}

void Service::WaitForAgent(int seconds) {
  const auto deadline = platform_.now() + std::chrono::seconds(seconds);
  for (;;) {
    if (!IsAgentRunning()) return;
    if (std::optional<pid_t> pid = platform_.runLockPid(); pid && !platform_.processExists(*pid)) {
      logger::Info("the agent's run lock is stale", "pid", static_cast<std::int64_t>(*pid));
      return;
    }
    // Tested after the lock, so even a wait of 0 seconds gets one check. With 5 s between checks,
    // the wait can run past the deadline by about that much.
    if (platform_.now() > deadline) {
      logger::Warn("puppet still running, aborting wait");
      return;
    }
    platform_.sleep(kAgentPollInterval);
  }
}

Service NewService(api::VelmoraClient& apiClient, shell::Runner& runner, const config::Config& cfg,
                   Platform platform) {
  std::optional<halvet::Halvet> h;
  // Keeps the constructor's rule that a halvet is present exactly when the open-source mode is
  // off.
  if (!cfg.Opensource) h.emplace(halvet::NewHalvet(apiClient));
  return Service(runner, std::move(h), apiClient, cfg.Certname, cfg.OpenvoxServer, cfg.Opensource,
                 std::move(platform));
}

}  // namespace puppet

// The system-update workflow: host checks, the service window, the pre-flight
// agent run, the package update, the scan, the window closed, the reboot.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "app/agentstate.h"
#include "app/app.h"
#include "app/runmetrics.h"
#include "app/systemupdate.h"
#include "app/urls.h"
#include "interrupt/interrupt.h"
#include "logger/logger.h"
#include "util/syserr.h"

namespace app {

util::Error HandlePuppetRun(puppet::Service& service, const std::string& environment) {
  const std::int64_t code = service.RunAgent(false, kAgentRunMode, environment);
  if (agent::Succeeded(code)) {
    logger::Info("everything is fine with puppet agent run, let's continue.");
    return {};
  }
  logger::Error("puppet failed, aborting.", "exit_code", code);
  return util::Error("puppet failed with exit code: " + std::to_string(code));
}

std::string resolveSystemUpdateEnvironment(api::VelmoraClient& client, const std::string& certname,
                                           const std::optional<api::ServiceWindow>& window,
                                           bool opensource) {
  if (!opensource) {
    std::string pinned = api::PuppetEnvironment(window);
    if (!pinned.empty()) {
      logger::Info("using the environment pinned by the automatic service window", "environment",
                   pinned);
      return pinned;
    }
    if (window && window->WindowType == "automatic") {
      logger::Warn(
          "the automatic service window pinned no tarnwick tag, asking the API for the "
          "environment");
    }
  }
  return resolveOpenvoxEnvironment(client, certname, "", opensource);
}

std::string buildPostUpdateComment(security::SecurityExporter& exporter) {
  return buildPostUpdateComment(exporter, nullptr);
}

std::string buildPostUpdateComment(security::SecurityExporter& exporter,
                                   std::optional<UpdateRun::cves>* counts) {
  auto scan = exporter.TriggerScan();
  if (!scan) {
    logger::Error("failed to trigger post-update vulnerability scan", "error", scan.error());
    return kDefaultUpdateComment;
  }
  if (!scan->Success) {
    logger::Warn("post-update scan returned failure", "error", scan->Error);
    return kDefaultUpdateComment;
  }
  const security::ScanResponse& r = *scan;
  auto d = [](std::int64_t n) { return std::to_string(n); };
  auto fixedOf = [&](std::int64_t fixed, std::int64_t remaining) {
    return d(fixed) + "/" + d(remaining + fixed);
  };
  // "server updated, %d/%d CVEs fixed (critical: %d/%d, high: %d/%d,
  // medium: %d/%d, low: %d/%d), %d remaining"
  std::string comment = "server updated, " + d(r.CVEsFixed) + "/" + d(r.PreviousTotalCVEs) +
                        " CVEs fixed (critical: " + fixedOf(r.CriticalCVEsFixed, r.CriticalCVEs) +
                        ", high: " + fixedOf(r.HighCVEsFixed, r.HighCVEs) +
                        ", medium: " + fixedOf(r.MediumCVEsFixed, r.MediumCVEs) +
                        ", low: " + fixedOf(r.LowCVEsFixed, r.LowCVEs) + "), " + d(r.TotalCVEs) +
                        " remaining";
  logger::Info("post-update scan completed", "comment", comment);
  if (counts) *counts = UpdateRun::cves{r.CVEsFixed, r.TotalCVEs};
  return comment;
}

void cleanup(puppet::Service& service) {
  if (util::Error err = service.EnableAgent()) {
    logger::Error("unable to remove agent disable file and enable puppet agent", "error", err);
  }
  logger::Info("ending system-update");
}

namespace {

// What a run after the host checks shares with the signal watcher: whether
// this run has the agent disabled, and the run's record for the metrics
// file. The watcher and the workflow take turns through one lock, so the
// agent is enabled once; the record is written once. An agent command that
// changes the agent's state is waited for by the watcher (up to
// kAgentCommandWait): an enable run beside a disable still in flight could
// finish first and leave the agent disabled.
class updateState {
 public:
  updateState(SystemUpdateDeps& deps) : deps_(deps), record_(deps.writeMetrics) {}

  // Changes the run's record.
  void update(const std::function<void(UpdateRun&)>& change) {
    std::lock_guard lock(mu_);
    record_.Update(change);
  }

  // What the restart check found, for the metrics file.
  void needRestart(UpdateRun::restarts counts) {
    update([&](UpdateRun& r) { r.needRestart = counts; });
  }

  // The heal of an agent left disabled by an earlier run. True when the
  // agent is enabled now.
  bool heal(const agentDisableLock& found, shell::Runner& runner) {
    std::unique_lock lock(mu_);
    waitIfEnding(lock);
    if (found.kind == agentDisable::ByUs) touched_ = true;
    lock.unlock();
    // In flight as a whole: a signal's metrics file then says what it did.
    bool healed = false;
    (void)inFlight([&] {
      healed = healAgentLeftDisabled(
                   found, [&] { return puppet::EnableAgent(runner, "puppet"); },
                   [&] { return deps_.readAgentDisable().kind != agentDisable::Enabled; }) ==
               healOutcome::Healed;
      update([&](UpdateRun& r) { r.agentReenabled = healed; });
      return util::Error();
    });
    lock.lock();
    waitIfEnding(lock);
    return healed;
  }

  // What the distribution's reboot signal said, for the metrics file.
  void rebootRecommended(bool due) {
    update([&](UpdateRun& r) { r.rebootRecommended = due; });
  }

  // Disables the agent; from the start of the command this run has to
  // enable it again.
  util::Error disable(puppet::Service& service) {
    std::unique_lock lock(mu_);
    waitIfEnding(lock);
    service_ = &service;
    touched_ = true;
    lock.unlock();
    util::Error err = inFlight([&] { return service.DisableAgent(kDisableReason); });
    lock.lock();
    waitIfEnding(lock);
    if (err) service_ = nullptr;  // nothing to put right
    return err;
  }

  // cleanup, and the agent counts as enabled again.
  void cleanupNow(puppet::Service& service) {
    std::unique_lock lock(mu_);
    waitIfEnding(lock);
    service_ = nullptr;
    touched_ = true;
    lock.unlock();
    (void)inFlight([&] {
      cleanup(service);
      return util::Error();
    });
    lock.lock();
    waitIfEnding(lock);
  }

  // The run ends with `outcome`: the metrics file is written (once).
  void finish(UpdateOutcome outcome) {
    std::unique_lock lock(mu_);
    waitIfEnding(lock);
    writeLocked(outcome);
  }

  // A signal ends the process: the agent command in flight finishes first,
  // then the agent is enabled again if this run has it disabled, then the
  // metrics file, unless the run already wrote it.
  void interrupted() {
    std::unique_lock lock(mu_);
    ending_ = true;
    if (!idle_.wait_for(lock, kAgentCommandWait, [&] { return !inFlight_; })) {
      logger::Warn("the agent command under way did not end, enabling the agent all the same");
    }
    if (service_) {
      cleanup(*service_);
      service_ = nullptr;
    }
    writeLocked(UpdateOutcome::Interrupted);
  }

 private:
  // Runs `command` with the watcher told that an agent command is in flight.
  util::Error inFlight(const std::function<util::Error()>& command) {
    {
      std::unique_lock lock(mu_);
      waitIfEnding(lock);
      inFlight_ = true;
    }
    util::Error err = command();
    std::lock_guard lock(mu_);
    inFlight_ = false;
    idle_.notify_all();
    return err;
  }

  void writeLocked(UpdateOutcome outcome) {
    record_.Finish(outcome, [&](UpdateRun& r) {
      // A run that changed the agent's state checks that it ends enabled
      // (unless this run keeps it disabled on purpose until its end).
      if (touched_ && !service_ && deps_.readAgentDisable().kind != agentDisable::Enabled) {
        logger::Error("the agent is still disabled", "path", agent::kAgentDisabledLockFile);
        r.agentLeftDisabled = true;
      }
    });
  }

  // Once the signal watcher has taken over, the workflow does nothing more:
  // the process is ending.
  void waitIfEnding(std::unique_lock<std::mutex>& lock) {
    if (!ending_) return;
    lock.unlock();
    for (;;) ::pause();
  }

  SystemUpdateDeps& deps_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool ending_ = false;
  bool inFlight_ = false;
  // This run disabled, enabled or healed the agent.
  bool touched_ = false;
  puppet::Service* service_ = nullptr;
  updateRecorder record_;
};

// The agent as the run finds it. An agent disabled by someone else is left
// alone throughout. One disabled by an update that died is enabled first,
// inside a window or not; that takes the run lock, without which it is left
// as it is. True when the agent is enabled now.
bool agentEnabledAtStart(SystemUpdateDeps& deps, bool haveRunLock, updateState& state) {
  agentDisableLock found = deps.readAgentDisable();
  bool enabled = found.kind == agentDisable::Enabled;
  if (!enabled && haveRunLock) enabled = state.heal(found, deps.runner);
  if (!enabled) {
    logger::Warn("openvox agent was disabled before system-update, will skip openvox operations");
  }
  return enabled;
}

// The service window, when it is open: nothing is done outside one.
// Otherwise empty, with the run's outcome set.
std::optional<api::ServiceWindow> openServiceWindow(api::VelmoraClient& client,
                                                    UpdateOutcome& outcome) {
  auto window = client.GetServiceWindowStatus();
  if (!window) {
    logger::Error("unable to get service window status", "error", window.error());
    outcome = UpdateOutcome::WindowUnreadable;
    return std::nullopt;
  }
  if (!window->IsWindowOpen) {
    logger::Warn("exiting, service window is inactive");
    outcome = UpdateOutcome::WindowInactive;
    return std::nullopt;
  }
  logger::Info("service window is active, going ahead");
  return *std::move(window);
}

// The repositories refreshed and the CA certificates in place.
util::Error prepareRepositories(sys::CertificateManagerCommands& commands) {
  if (util::Error err = commands.UpdateRepositoryList()) {
    return util::Error::Wrap("unable to update repository: %w", err);
  }
  if (util::Error err = commands.CheckAndInstallCaCertificates()) {
    return util::Error::Wrap("unable to check if ca certs are installed: %w", err);
  }
  return {};
}

// The agent service, for the customer's Puppet server.
puppet::Service customerAgentService(SystemUpdateDeps& deps, config::Config& cfg) {
  auto [metrics, puppetServer] = resolveCustomerURLs(deps.client, cfg);
  logger::Info("resolved customer URLs", "prometheus", metrics, "puppet_server", puppetServer);
  cfg.OpenvoxServer = puppetServer;
  return deps.newService(deps.client, deps.runner, cfg);
}

// Once registered, the agent is enabled again when the run's steps return,
// however they return.
class cleanupAtReturn {
 public:
  cleanupAtReturn(updateState& state, puppet::Service& service)
      : state_(state), service_(service) {}
  cleanupAtReturn(const cleanupAtReturn&) = delete;
  cleanupAtReturn& operator=(const cleanupAtReturn&) = delete;
  ~cleanupAtReturn() {
    if (registered_) state_.cleanupNow(service_);
  }
  void enableAtReturn() { registered_ = true; }

 private:
  updateState& state_;
  puppet::Service& service_;
  bool registered_ = false;
};

// The pre-flight run, then the agent is disabled. From just before the
// disable, an interrupting signal enables the agent again. False, with the
// run's outcome set, when either fails.
bool preflightAndDisable(SystemUpdateDeps& deps, const config::Config& cfg,
                         const api::ServiceWindow& window, puppet::Service& service,
                         updateState& state, UpdateOutcome& outcome) {
  service.WaitForAgent(kAgentWaitSeconds);
  std::string environment =
      resolveSystemUpdateEnvironment(deps.client, cfg.Certname, window, cfg.Opensource);
  if (util::Error err = HandlePuppetRun(service, environment)) {
    logger::Error("unable to run puppet-agent", "error", err);
    outcome = UpdateOutcome::PreflightFailed;
    return false;
  }
  if (util::Error err = state.disable(service)) {
    logger::Error("failed to disable agent", "error", err);
    outcome = UpdateOutcome::DisableFailed;
    return false;
  }
  return true;
}

// The packages. False when they could not be updated.
bool updatePackages(SystemUpdateDeps& deps, const sys::Distribution& distribution,
                    sys::PackageLockRunner& packages) {
  if (distribution.ID().empty()) {
    logger::Error("env variable ID not set");
    return false;
  }
  if (util::Error err = sys::UpdateSystem(packages, distribution, deps.dpkgAdmin)) {
    logger::Error("unable to update system", "error", err);
    return false;
  }
  return true;
}

// The scan, and the window closed with its counts. False, with the run's
// outcome set, when the window could not be closed.
bool closeServiceWindow(SystemUpdateDeps& deps, const config::Config& cfg,
                        const api::ServiceWindow& window, updateState& state,
                        UpdateOutcome& outcome) {
  std::optional<UpdateRun::cves> scan;
  std::string comment = buildPostUpdateComment(deps.exporter, &scan);
  state.update([&](UpdateRun& r) { r.scan = scan; });
  if (util::Error err = deps.client.CloseServiceWindow(window.WindowType, cfg.Certname,
                                                       window.Timezone, comment)) {
    logger::Error("unable to close the service window", "error", err);
    outcome = UpdateOutcome::CloseFailed;
    return false;
  }
  logger::Info("service window is closed now for this respective node");
  return true;
}

// The kernel check and reboot. The metrics file, with the run's `outcome`,
// is written before a reboot is requested: the shutdown ends the process
// during the wait.
void rebootIfNewerKernel(SystemUpdateDeps& deps, const config::Config& cfg, updateState& state,
                         UpdateOutcome outcome) {
  util::Error err =
      deps.checkKernelAndReboot(deps.runner, cfg.NoReboot, [&](sys::KernelDecision d) {
        state.update([&](UpdateRun& r) { r.rebootRequired = d.NewerInstalled && !d.Rebooting; });
        if (d.Rebooting) {
          // The reboot restarts everything.
          state.needRestart({0, 0});
          state.finish(outcome);
        }
      });
  if (err) {
    logger::Error("unable to check kernel and reboot", "error", err);
  }
}

// No reboot: what the distribution itself says about one, and the daemons
// started before the update that still run the old code. Reported only;
// restarting services is the operator's call.
void reportRebootAndRestarts(SystemUpdateDeps& deps, const sys::Distribution& distribution,
                             sys::PackageLockRunner& packages, updateState& state) {
  if (std::optional<sys::RebootHint> hint = deps.askRebootHint(distribution, packages)) {
    sys::LogRebootHint(*hint);
    state.rebootRecommended(hint->Recommended);
  }
  if (std::optional<sys::RestartScan> scan = deps.scanRestart()) {
    sys::LogRestartNeeded(*scan);
    state.needRestart({static_cast<std::int64_t>(scan->Units().size()),
                       static_cast<std::int64_t>(scan->Processes.size())});
  }
}

// The host: its distribution, PATH, root, and a supported system, whose
// commands run through `packages`.
util::Expected<sys::CertificateManagerCommands> checkHost(SystemUpdateDeps& deps,
                                                          sys::PackageLockRunner& packages) {
  if (util::Error err = deps.loadOSReleaseEnv()) return util::Fail(err);
  if (::setenv("PATH", kSystemUpdatePath.c_str(), 1) != 0) {
    return util::Fail(
        util::Error::Wrap("failed to set the PATH env: %w", util::SysError("setenv", errno)));
  }
  if (util::Error err = deps.requireRootUser()) return util::Fail(err);
  if (util::Error err = deps.requireOSNameEnv()) return util::Fail(err);
  auto commands = deps.isSupportedOS(packages);
  if (!commands) return util::Fail(util::Error::Wrap("OS not supported: %w", commands.error()));
  return commands;
}

// The run after the host checks, from the agent's disable lock to the
// reboot: returns the error of the steps that end the process with status 1
// and sets the run's outcome.
util::Error updateInWindow(SystemUpdateDeps& deps, config::Config& cfg,
                           sys::CertificateManagerCommands& commands,
                           sys::PackageLockRunner& packages, bool haveRunLock, updateState& state,
                           UpdateOutcome& outcome) {
  const bool agentEnabled = agentEnabledAtStart(deps, haveRunLock, state);
  std::optional<api::ServiceWindow> window = openServiceWindow(deps.client, outcome);
  if (!window) return {};

  outcome = UpdateOutcome::RepositoriesFailed;
  if (util::Error err = prepareRepositories(commands)) return err;

  puppet::Service service = customerAgentService(deps, cfg);
  // Once the agent is disabled, every return enables it again (once).
  cleanupAtReturn atReturn(state, service);
  if (agentEnabled && !cfg.SkipOpenvox) {
    if (!preflightAndDisable(deps, cfg, *window, service, state, outcome)) return {};
    atReturn.enableAtReturn();
  }

  outcome = UpdateOutcome::UpdateFailed;
  if (!updatePackages(deps, commands.distribution, packages)) return {};
  if (!closeServiceWindow(deps, cfg, *window, state, outcome)) return {};
  outcome = UpdateOutcome::Updated;

  // The agent is enabled before a reboot can happen.
  if (agentEnabled) state.cleanupNow(service);
  rebootIfNewerKernel(deps, cfg, state, outcome);
  reportRebootAndRestarts(deps, commands.distribution, packages, state);
  return {};
}

}  // namespace

util::Error systemUpdateWith(SystemUpdateDeps deps, config::Config cfg) {
  // The package-manager commands wait for a busy package manager first.
  sys::PackageLockRunner packages(deps.runner, deps.packageLock);
  auto commands = checkHost(deps, packages);
  if (!commands) return commands.error();

  // One update at a time, to the end of the run: a second one would take
  // the first one's disable for an operator's, and enable the agent in the
  // middle of its upgrade. A run that finds it held changes nothing.
  auto runLock = deps.lockRun();
  if (!runLock) {
    if (runLock.error().Is(ErrAnotherUpdate)) return runLock.error();
    // No /run to lock in: the update goes on as it always did, but an
    // agent left disabled is not touched without the lock.
    logger::Warn("unable to take the system-update lock, going on without it", "error",
                 runLock.error());
  }

  logger::Info("starting system-update");

  // From here every run leaves its outcome in the metrics file, also one
  // that an interrupting signal ends (after enabling the agent again when
  // this run disabled it).
  updateState state(deps);
  interrupt::Cleanup onSignal([&state] { state.interrupted(); });
  UpdateOutcome outcome = UpdateOutcome::Interrupted;
  util::Error err =
      updateInWindow(deps, cfg, *commands, packages, runLock.has_value(), state, outcome);
  state.finish(outcome);
  onSignal.Disarm();
  return err;
}

util::Error SystemUpdate(config::Config cfg) {
  auto runner = shell::NewRunner();
  auto client = api::NewVelmoraClient(api::GetVelmoraURL(), false, cfg.Certname);
  auto exporter = security::NewSecurityExporter(cfg.SecurityExporterURL);
  return systemUpdateWith({*runner, *client, *exporter}, std::move(cfg));
}

}  // namespace app

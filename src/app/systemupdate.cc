// The system-update workflow: host checks, the service window, the pre-flight
// agent run, the package update, the scan, the window closed, the reboot.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/internal.h"
#include "interrupt/interrupt.h"
#include "logger/logger.h"
#include "util/syserr.h"

namespace app {

bool agentDisabledLockExists() {
  struct stat st;
  return ::stat(kAgentDisabledLockFile, &st) == 0;
}

util::Error HandlePuppetRun(puppet::Service& service, const std::string& environment) {
  const std::int64_t code = service.RunAgent(false, kAgentRunMode, environment);
  if (puppet::Succeeded(code)) {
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
  return comment;
}

void cleanup(puppet::Service& service) {
  if (util::Error err = service.EnableAgent()) {
    logger::Error("unable to remove agent disable file and enable puppet agent", "error", err);
  }
  logger::Info("ending system-update");
}

util::Error systemUpdateWith(SystemUpdateDeps deps, config::Config cfg) {
  // 1-5: the host.
  if (util::Error err = deps.loadOSReleaseEnv()) return err;
  if (::setenv("PATH", kSystemUpdatePath, 1) != 0) {
    return util::Error::Wrap("failed to set the PATH env: %w", util::SysError("setenv", errno));
  }
  if (util::Error err = deps.requireRootUser()) return err;
  if (util::Error err = deps.requireOSNameEnv()) return err;
  // The package-manager commands wait for a busy package manager first.
  sys::PackageLockRunner packages(deps.runner, deps.packageLock);
  auto commands = deps.isSupportedOS(packages);
  if (!commands) return util::Error::Wrap("OS not supported: %w", commands.error());

  logger::Info("starting system-update");

  // 7: an agent disabled by someone else is left alone throughout.
  const bool agentEnabledAtStart = !deps.agentDisabled();
  if (!agentEnabledAtStart) {
    logger::Warn("openvox agent was disabled before system-update, will skip openvox operations");
  }

  // 8-11: the service window.
  auto window = deps.client.GetServiceWindowStatus();
  if (!window) {
    logger::Error("unable to get service window status", "error", window.error());
    return {};
  }
  if (!window->IsWindowOpen) {
    logger::Warn("exiting, service window is inactive");
    return {};
  }
  logger::Info("service window is active, going ahead");

  // 12-13.
  if (util::Error err = commands->UpdateRepositoryList()) {
    return util::Error::Wrap("unable to update repository: %w", err);
  }
  if (util::Error err = commands->CheckAndInstallCaCertificates()) {
    return util::Error::Wrap("unable to check if ca certs are installed: %w", err);
  }

  // 14-15.
  auto [metrics, puppetServer] = resolveCustomerURLs(deps.client, cfg);
  logger::Info("resolved customer URLs", "prometheus", metrics, "puppet_server", puppetServer);
  cfg.OpenvoxServer = puppetServer;
  puppet::Service service = deps.newService(deps.client, deps.runner, cfg);

  // While this run has the agent disabled, an interrupting signal enables it
  // again (cleanup) and ends the process with 128 + signal. Armed just before
  // the disable, so that a signal during it is covered too.
  std::optional<interrupt::Cleanup> enableAgain;
  // 16.5: cleanup at every return from here on, registered once.
  struct CleanupAtReturn {
    interrupt::Cleanup* cleanup = nullptr;
    ~CleanupAtReturn() {
      if (cleanup) cleanup->Run();
    }
  } atReturn;

  // 16: the pre-flight run, then the agent is disabled.
  if (agentEnabledAtStart && !cfg.SkipOpenvox) {
    service.WaitForAgent(kAgentWaitSeconds);
    std::string environment =
        resolveSystemUpdateEnvironment(deps.client, cfg.Certname, *window, cfg.Opensource);
    if (util::Error err = HandlePuppetRun(service, environment)) {
      logger::Error("unable to run puppet-agent", "error", err);
      return {};
    }
    enableAgain.emplace([&service] { cleanup(service); });
    if (util::Error err = service.DisableAgent(kDisableReason)) {
      enableAgain->Disarm();
      logger::Error("failed to disable agent", "error", err);
      return {};
    }
    atReturn.cleanup = &*enableAgain;
  }

  // 17-18: the packages.
  const char* id = std::getenv("ID");
  if (id == nullptr) {
    logger::Error("env variable ID not set");
    return {};
  }
  if (util::Error err = sys::UpdateSystem(packages, id)) {
    logger::Error("unable to update system", "error", err);
    return {};
  }

  // 19-21: the scan and the window.
  std::string comment = buildPostUpdateComment(deps.exporter);
  if (util::Error err = deps.client.CloseServiceWindow(window->WindowType, cfg.Certname,
                                                       window->Timezone, comment)) {
    logger::Error("unable to close the service window", "error", err);
    return {};
  }
  logger::Info("service window is closed now for this respective node");

  // 22: the agent is enabled before a reboot can happen.
  if (agentEnabledAtStart) {
    if (enableAgain) {
      enableAgain->Run();
    } else {
      cleanup(service);
    }
  }

  // 23.
  if (util::Error err = deps.checkKernelAndReboot(deps.runner, cfg.NoReboot)) {
    logger::Error("unable to check kernel and reboot", "error", err);
  }
  return {};
}

util::Error SystemUpdate(config::Config cfg) {
  auto runner = shell::NewRunner();
  auto client = api::NewVelmoraClient(api::GetVelmoraURL(), false, cfg.Certname);
  auto exporter = security::NewSecurityExporter(cfg.SecurityExporterURL);
  return systemUpdateWith({*runner, *client, *exporter}, std::move(cfg));
}

}  // namespace app

// system-update's internals, visible to its tests: its settings, the
// pieces of the run, and the workflow with its outside parts replaceable.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "api/velmora.h"
#include "app/agentstate.h"
#include "app/runmetrics.h"
#include "config/config.h"
#include "puppet/puppet.h"
#include "security/security_exporter.h"
#include "shell/runner.h"
#include "system/env.h"
#include "system/kernel.h"
#include "system/osrelease.h"
#include "system/packages.h"
#include "system/reboothint.h"
#include "system/restart.h"
#include "system/user.h"
#include "util/error.h"
#include "util/filelock.h"

namespace app {

// How long a signal waits for an agent disable or enable in flight before
// the agent is enabled again all the same.
inline constexpr std::chrono::seconds kAgentCommandWait{60};

// PATH for the process and every child (replaces the inherited value).
inline const std::string kSystemUpdatePath =
    std::string("/sbin:/usr/sbin:/bin:/usr/bin:") + agent::kPrivateBinDir;
inline constexpr int kAgentWaitSeconds = 600;
inline constexpr const char* kAgentRunMode = "noop";
inline constexpr const char* kDefaultUpdateComment = "server has been updated";

// One report-only agent run through the service, judged by agent::Succeeded.
util::Error HandlePuppetRun(puppet::Service& service, const std::string& environment);

// The environment of the pre-flight run: the one pinned by an automatic
// window, else as resolveOpenvoxEnvironment chooses with no requested one.
std::string resolveSystemUpdateEnvironment(api::VelmoraClient& client, const std::string& certname,
                                           const std::optional<api::ServiceWindow>& window,
                                           bool opensource);

// The comment that closes the window, from a post-update scan; never fails.
std::string buildPostUpdateComment(security::SecurityExporter& exporter);
// The same; a successful scan's counts go to `counts`.
std::string buildPostUpdateComment(security::SecurityExporter& exporter,
                                   std::optional<UpdateRun::cves>* counts);

// Enables the agent again and logs the end of the run; never fails.
void cleanup(puppet::Service& service);

// What SystemUpdate needs from outside, so tests can stand in for each part.
// Parts left empty are the real ones.
struct SystemUpdateDeps {
  shell::Runner& runner;
  api::VelmoraClient& client;
  security::SecurityExporter& exporter;
  // The host checks.
  std::function<util::Error()> loadOSReleaseEnv = sys::LoadOSReleaseEnv;
  std::function<util::Error()> requireRootUser = sys::RequireRootUser;
  std::function<util::Error()> requireOSNameEnv = sys::RequireOSNameEnv;
  std::function<util::Expected<sys::CertificateManagerCommands>(shell::Runner&)> isSupportedOS =
      sys::IsSupportedOS;
  // The run lock, taken after the host checks.
  std::function<util::Expected<util::FileLock>()> lockRun = [] {
    return lockUpdateRun(kUpdateRunLockFile);
  };
  // The agent's disable lock.
  std::function<agentDisableLock()> readAgentDisable = [] {
    return readAgentDisableLock(agent::kAgentDisabledLockFile);
  };
  // The agent control service.
  std::function<puppet::Service(api::VelmoraClient&, shell::Runner&, const config::Config&)>
      newService = [](api::VelmoraClient& c, shell::Runner& r, const config::Config& cfg) {
        return puppet::NewService(c, r, cfg);
      };
  // How the package-manager steps wait for a busy package manager.
  sys::PackageLockWait packageLock;
  // dpkg's administrative directory, where the Debian update looks for a
  // run that an earlier one left interrupted.
  std::string dpkgAdmin = sys::dpkgAdminDir;
  // The kernel check and reboot.
  std::function<util::Error(shell::Runner&, bool, const std::function<void(sys::KernelDecision)>&)>
      checkKernelAndReboot = sys::CheckKernelAndRebootIfNeeded;
  // After a kernel check that did not reboot: the distribution's own
  // reboot signal. Empty when it has none or it cannot be read.
  std::function<std::optional<sys::RebootHint>(const sys::Distribution&, shell::Runner&)>
      askRebootHint = [](const sys::Distribution& d, shell::Runner& r) {
        return sys::AskRebootHint(d, r);
      };
  // After a kernel check that did not reboot: the processes still running
  // replaced code. Empty when the processes cannot be listed.
  std::function<std::optional<sys::RestartScan>()> scanRestart = [] {
    return sys::ScanRestartNeeded(sys::kProcRoot, ::getpid());
  };
  // Where the run's outcome goes: the node exporter's textfile.
  std::function<void(const std::string& text)> writeMetrics = [](const std::string& text) {
    writeRunMetrics(kMetricsDirectory, kSystemUpdateMetricsFile, text);
  };
};

// The whole workflow, with the client and the exporter built.
util::Error systemUpdateWith(SystemUpdateDeps deps, config::Config cfg);

}  // namespace app

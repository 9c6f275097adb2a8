// Pieces of the workflows, visible to their tests.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/agent.h"
#include "api/velmora.h"
#include "app/app.h"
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

inline constexpr const char* kDefaultEnvironment = "master";

// The host of a URL with an authority ("https://h:8140/x" -> "h"); empty for
// anything else, including a bare host name or "host:port".
std::string extractHostname(std::string_view url);

// The port the agent uses when none is given.
inline constexpr const char* kAgentDefaultPort = "8140";

// A Puppet server as an operator or the customer settings give it: a URL, a
// host name, "host:port", or an IPv6 literal bare, in brackets or in
// brackets with a port. The agent takes the host and the port apart.
struct puppetServerAddress {
  std::string host;  // IPv6 literals without brackets
  std::string port;  // digits, or empty when none was given
};
puppetServerAddress splitPuppetServer(std::string_view value);

// The server as records show it: a URL by its host, and ":port" for a port
// other than the default ("https://pp:8141/x" -> "pp:8141", "https://pp:8140"
// -> "pp"); anything else as given.
std::string puppetServerForRecord(std::string_view value);

// The agent's options for the server: " --server HOST", then
// " --serverport PORT" for a port other than the default.
std::string puppetServerOptions(std::string_view value);

// How the agent's process ended, when it was started: its exit status, or -1
// when a signal ended it. Empty when it never ran.
using agentExit = std::optional<std::int64_t>;

// Runs an agent command line and classifies its exit status: only a run that
// failed as a whole (status 1), could not start or was killed is an error.
// `ended`, when given, receives how the agent's process ended.
util::Error runPuppet(shell::Runner& runner, const std::string& command,
                      agentExit* ended = nullptr);

util::Error runOpenvoxAgent(shell::Runner& runner, const std::string& environment,
                            const std::string& tags, bool enforce, const config::Config& cfg,
                            agentExit* ended = nullptr);

util::Error applyOpenvox(shell::Runner& runner, bool enforce, const std::string& environmentPath,
                         const std::string& environment, const std::string& hieraConfig,
                         agentExit* ended = nullptr);

// The outcome of an agent run that returned `err` and ended as `ended`.
OpenvoxOutcome agentOutcome(const util::Error& err, const agentExit& ended);

// The run's environment: the requested one, else the API's, else "master".
std::string resolveOpenvoxEnvironment(api::VelmoraClient& client, const std::string& certname,
                                      const std::string& requested, bool opensource);

// (metrics host, Puppet server host), never empty.
std::pair<std::string, std::string> resolveCustomerURLs(api::VelmoraClient& client,
                                                        const config::Config& cfg);

// --- the agent's state, for both workflows ----------------------------------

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
// How long a signal waits for an agent disable or enable in flight before
// the agent is enabled again all the same.
inline constexpr std::chrono::seconds kAgentCommandWait{60};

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

// What RunOpenvox needs from outside, so tests can stand in for each part.
struct RunOpenvoxDeps {
  shell::Runner& runner;
  api::VelmoraClient& client;
  // The connectivity check; true when every required host answered.
  // An error when this server could not probe at all (out of descriptors,
  // memory or threads): that says nothing about the hosts.
  util::Expected<bool> (*checkConnectivity)(std::string_view metricsHost,
                                            std::string_view puppetServerHost);
  // Where the run's outcome goes: the node exporter's textfile.
  std::function<void(const std::string& text)> writeMetrics = [](const std::string& text) {
    writeRunMetrics(kMetricsDirectory, kRunOpenvoxMetricsFile, text);
  };
  // The "time" of the agent's last-run report, nullopt when there is none.
  std::function<std::optional<std::string>()> lastReportTime = api::LastRunReportTime;
  // The agent's disable lock, and system-update's run lock taken shared.
  std::function<agentDisableLock()> readAgentDisable = [] {
    return readAgentDisableLock(agent::kAgentDisabledLockFile);
  };
  std::function<util::Expected<util::FileLock>()> lockRunShared = [] {
    return lockUpdateRunShared(kUpdateRunLockFile);
  };
};

// Whether the last-run report, of time `reportTime` (nullopt: none), was
// written before a run that started at `started`: the agent skipped its
// run. A time that cannot be read says nothing either way.
bool reportPredates(const std::optional<std::string>& reportTime,
                    std::chrono::system_clock::time_point started);

// The workflow after the environment file is loaded and the client built.
void runOpenvoxWith(RunOpenvoxDeps deps, const config::Config& cfg,
                    const RunOpenvoxOptions& opts);
// The same, recording the run's outcome in `record`.
void runOpenvoxWith(RunOpenvoxDeps deps, const config::Config& cfg, const RunOpenvoxOptions& opts,
                    openvoxRecorder& record);

// --- system-update ---------------------------------------------------------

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
  // Steps 1, 3, 4, 5: the host.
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
  // Step 15: the agent control service.
  std::function<puppet::Service(api::VelmoraClient&, shell::Runner&, const config::Config&)>
      newService = [](api::VelmoraClient& c, shell::Runner& r, const config::Config& cfg) {
        return puppet::NewService(c, r, cfg);
      };
  // How the package-manager steps wait for a busy package manager.
  sys::PackageLockWait packageLock;
  // dpkg's administrative directory, where the Debian update looks for a
  // run that an earlier one left interrupted.
  std::string dpkgAdmin = sys::dpkgAdminDir;
  // Step 23: the kernel check and reboot.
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

// The workflow, steps 1 to 24, with the client and the exporter built.
util::Error systemUpdateWith(SystemUpdateDeps deps, config::Config cfg);

}  // namespace app

// run-openvox's internals, visible to its tests: the agent's command lines
// and how their end is read, and the workflow with its outside parts
// replaceable.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "api/velmora.h"
#include "app/agentstate.h"
#include "app/app.h"
#include "app/runmetrics.h"
#include "config/config.h"
#include "shell/exitstatus.h"
#include "shell/runner.h"
#include "util/error.h"
#include "util/filelock.h"

namespace app {

// Runs an agent command line and classifies its exit status: only a run that
// failed as a whole (status 1), could not start or was killed is an error.
// `ended`, when given, receives how the agent's process ended.
util::Error runPuppet(shell::Runner& runner, const std::string& command,
                      std::optional<shell::ExitStatus>* ended = nullptr);

util::Error runOpenvoxAgent(shell::Runner& runner, const std::string& environment,
                            const std::string& tags, bool enforce, const config::Config& cfg,
                            std::optional<shell::ExitStatus>* ended = nullptr);

// `ended` stays empty when the manifest is missing and nothing is run.
util::Error applyOpenvox(shell::Runner& runner, bool enforce, const std::string& environmentPath,
                         const std::string& environment, const std::string& hieraConfig,
                         std::optional<shell::ExitStatus>* ended = nullptr);

// The outcome of an agent run that returned `err` and ended as `ended`
// (empty: it was not started).
OpenvoxOutcome agentOutcome(const util::Error& err, const std::optional<shell::ExitStatus>& ended);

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

}  // namespace app

#include "app/runopenvox.h"

#include <chrono>

#include "agent/agent.h"
#include "app/agentstate.h"
#include "app/app.h"
#include "app/runmetrics.h"
#include "app/urls.h"
#include "checkconnectivity/checkconnectivity.h"
#include "interrupt/interrupt.h"
#include "logger/logger.h"
#include "puppet/env.h"
#include "puppet/puppet.h"
#include "shell/process.h"
#include "util/atomicfile.h"

namespace app {

namespace {

// How long an interrupted run gives the agent to end on the signal passed
// on to it before killing it.
constexpr std::chrono::seconds kAgentStopGrace{10};

// An agent left disabled by a system-update that died would skip every run
// until someone noticed: enabled here, unless a system-update is running
// (it holds the run lock and has the agent disabled on purpose). The run
// lock is held shared meanwhile, so that no update starts in between.
void healAgentBeforeRun(RunOpenvoxDeps& deps) {
  agentDisableLock found = deps.readAgentDisable();
  auto enable = [&] { return puppet::EnableAgent(deps.runner, agent::kPuppetBin); };
  auto stillDisabled = [&] { return deps.readAgentDisable().kind != agentDisable::Enabled; };
  if (found.kind != agentDisable::ByUs) {
    (void)healAgentLeftDisabled(found, enable, stillDisabled);
    return;
  }
  auto lock = deps.lockRunShared();
  if (!lock) {
    if (lock.error().Is(util::ErrLocked)) {
      logger::Info("a system-update is running, the agent stays disabled until it ends");
    } else {
      logger::Warn("unable to take the system-update lock, the agent stays disabled", "error",
                   lock.error());
    }
    return;
  }
  if (healAgentLeftDisabled(deps.readAgentDisable(), enable, stillDisabled) ==
      healOutcome::Failed) {
    logger::Error("the agent is still disabled", "path", agent::kAgentDisabledLockFile);
  }
}

// The run's settings, for the record.
void recordSettings(openvoxRecorder& record, const RunOpenvoxOptions& opts,
                    const std::string& environment) {
  record.Update([&](OpenvoxRun& r) {
    r.apply = opts.Apply;
    r.enforce = opts.Enforce;
    r.environment = environment;
  });
}

// The agent's run, started at `started`, returned `err` and ended as
// `ended`: its end goes into the record as soon as it is known, then the
// last-run report is sent, then the run ends.
void finishRun(RunOpenvoxDeps& deps, bool api, openvoxRecorder& record, const util::Error& err,
               const std::optional<shell::ExitStatus>& ended,
               std::chrono::system_clock::time_point started) {
  record.Update([&](OpenvoxRun& r) { r.agentEnd = ended; });
  OpenvoxOutcome outcome = agentOutcome(err, ended);
  if (api) {
    // An agent that skips its run (one already running, disabled, an option
    // refused) writes no report: the summary sent is then an earlier run's.
    if (reportPredates(deps.lastReportTime(), started)) {
      logger::Warn("the agent wrote no report for this run");
    }
    // The client logs a failure; the run's outcome does not depend on it.
    util::Ignore(deps.client.UpdatePuppetLastRunReport());
  }
  record.Finish(outcome);
}

// puppet apply of the local manifest, in the requested environment.
void applyManifest(RunOpenvoxDeps& deps, bool api, const RunOpenvoxOptions& opts,
                   openvoxRecorder& record) {
  // Any reply is fine: the client logs a failure and the run goes on.
  if (api) util::Ignore(deps.client.ServerPing());
  std::string environment = opts.Environment.empty() ? kDefaultEnvironment : opts.Environment;
  recordSettings(record, opts, environment);
  std::optional<shell::ExitStatus> ended;
  auto started = std::chrono::system_clock::now();
  util::Error err = applyOpenvox(deps.runner, opts.Enforce, opts.EnvironmentPath, environment,
                                 opts.HieraConfig, &ended);
  if (err) logger::Error("unable to run puppet apply", "error", err);
  finishRun(deps, api, record, err, ended, started);
}

// Whether the metrics host and the Puppet server answer; when not, the run
// ends here.
bool requiredHostsReachable(RunOpenvoxDeps& deps, const std::string& metrics,
                            const std::string& puppetServer, openvoxRecorder& record) {
  auto reachable = deps.checkConnectivity(metrics, puppetServer);
  if (!reachable) {
    logger::Error("unable to check the required hosts, aborting", "error", reachable.error());
    record.Finish(OpenvoxOutcome::Failed);
    return false;
  }
  if (!*reachable) {
    logger::Error("unable to connect to required hosts, aborting", "prometheus", metrics,
                  "puppet_server", puppetServer);
    record.Finish(OpenvoxOutcome::HostsUnreachable);
    return false;
  }
  return true;
}

// The agent's run against the customer's Puppet server.
void runAgent(RunOpenvoxDeps& deps, bool api, const config::Config& cfg,
              const RunOpenvoxOptions& opts, openvoxRecorder& record) {
  recordSettings(record, opts, opts.Environment);
  auto [metrics, puppetServer] = resolveCustomerURLs(deps.client, cfg);
  logger::Info("resolved customer URLs", "prometheus", metrics, "puppet_server", puppetServer);
  if (api) {
    if (!requiredHostsReachable(deps, metrics, puppetServer, record)) return;
    // Any reply is fine: the client logs a failure and the run goes on.
    util::Ignore(deps.client.ServerPing());
  }
  std::string environment =
      resolveOpenvoxEnvironment(deps.client, cfg.Certname, opts.Environment, cfg.Opensource);
  logger::Info("resolved puppet environment", "environment", environment);
  recordSettings(record, opts, environment);
  std::optional<shell::ExitStatus> ended;
  auto started = std::chrono::system_clock::now();
  util::Error err = runOpenvoxAgent(deps.runner, environment, opts.Tags, opts.Enforce, cfg, &ended);
  if (err) logger::Error("unable to run the puppet agent", "error", err);
  finishRun(deps, api, record, err, ended, started);
}

}  // namespace

bool reportPredates(const std::optional<std::string>& reportTime,
                    std::chrono::system_clock::time_point started) {
  if (!reportTime) return true;
  auto t = api::ParseReportTime(*reportTime);
  return t && *t < started;
}

void runOpenvoxWith(RunOpenvoxDeps deps, const config::Config& cfg, const RunOpenvoxOptions& opts) {
  openvoxRecorder record(deps.writeMetrics);
  runOpenvoxWith(std::move(deps), cfg, opts, record);
}

void runOpenvoxWith(RunOpenvoxDeps deps, const config::Config& cfg, const RunOpenvoxOptions& opts,
                    openvoxRecorder& record) {
  const bool api = !cfg.Opensource;
  if (!api) logger::Info("opensource mode, skipping Velmora API calls");
  healAgentBeforeRun(deps);
  if (opts.Apply) {
    applyManifest(deps, api, opts, record);
  } else {
    runAgent(deps, api, cfg, opts, record);
  }
}

util::Error RunOpenvox(const config::Config& cfg, const RunOpenvoxOptions& opts) {
  // The run's outcome is written when the run ends, however it ends.
  openvoxRecorder record([](const std::string& text) {
    writeRunMetrics(kMetricsDirectory, kRunOpenvoxMetricsFile, text);
  });
  // SIGTERM, SIGINT or SIGHUP sent to this process alone must not leave the
  // agent running on its own, nor a half-written metrics file: the signal
  // goes on to the agent, which gets a grace period before it is killed,
  // and the process ends with 128 + the signal.
  interrupt::Cleanup onSignal([&record](int sig) {
    if (sig == 0) return;
    // Once the agent is gone the workflow may go on for a moment and end
    // the run itself: the outcome is the signal's either way, and written
    // before the temporary files are swept away.
    record.Interrupted();
    shell::StopChildren(sig, kAgentStopGrace);
    record.Finish(OpenvoxOutcome::Interrupted);
    util::RemoveTemporaryFiles();
  });
  if (auto err = puppet::LoadPuppetEnv()) {
    // A run that could not even read its settings failed all the same.
    recordSettings(record, opts, opts.Environment);
    record.Finish(OpenvoxOutcome::Failed);
    return err;
  }
  auto client = api::NewVelmoraClient(api::GetVelmoraURL(), false, cfg.Certname);
  auto runner = shell::NewRunner();
  runOpenvoxWith({*runner, *client, &checkconnectivity::CheckTCPConnection}, cfg, opts, record);
  return util::Error();
}

}  // namespace app

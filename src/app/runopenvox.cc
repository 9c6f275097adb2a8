#include <chrono>

#include "app/app.h"
#include "app/internal.h"
#include "checkconnectivity/checkconnectivity.h"
#include "interrupt/interrupt.h"
#include "logger/logger.h"
#include "puppet/env.h"
#include "shell/process.h"
#include "util/temporaryfile.h"

namespace app {

namespace {

// How long an interrupted run gives the agent to end on the signal passed
// on to it before killing it.
constexpr std::chrono::seconds kAgentStopGrace{10};

}  // namespace

std::string resolveOpenvoxEnvironment(api::VelmoraClient& client, const std::string& certname,
                                      const std::string& requested, bool opensource) {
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

void runOpenvoxWith(RunOpenvoxDeps deps, const config::Config& cfg, const RunOpenvoxOptions& opts) {
  const bool api = !cfg.Opensource;
  if (!api) logger::Info("opensource mode, skipping Velmora API calls");

  if (opts.Apply) {
    if (api) deps.client.ServerPing();
    std::string environment = opts.Environment.empty() ? kDefaultEnvironment : opts.Environment;
    if (auto err = applyOpenvox(deps.runner, opts.Enforce, opts.EnvironmentPath, environment,
                                opts.HieraConfig)) {
      logger::Error("unable to run puppet apply", "error", err);
    }
    if (api) deps.client.UpdatePuppetLastRunReport();
    return;
  }

  auto [metrics, puppetServer] = resolveCustomerURLs(deps.client, cfg);
  logger::Info("resolved customer URLs", "prometheus", metrics, "puppet_server", puppetServer);
  if (api) {
    auto reachable = deps.checkConnectivity(metrics, puppetServer);
    if (!reachable) {
      logger::Error("unable to check the required hosts, aborting", "error", reachable.error());
      return;
    }
    if (!*reachable) {
      logger::Error("unable to connect to required hosts, aborting", "prometheus", metrics,
                    "puppet_server", puppetServer);
      return;
    }
    deps.client.ServerPing();
  }
  std::string environment =
      resolveOpenvoxEnvironment(deps.client, cfg.Certname, opts.Environment, cfg.Opensource);
  logger::Info("resolved puppet environment", "environment", environment);
  if (auto err = runOpenvoxAgent(deps.runner, environment, opts.Tags, opts.Enforce, cfg)) {
    logger::Error("unable to run the puppet agent", "error", err);
  }
  if (api) deps.client.UpdatePuppetLastRunReport();
}

util::Error RunOpenvox(config::Config cfg, const RunOpenvoxOptions& opts) {
  // SIGTERM, SIGINT or SIGHUP sent to this process alone must not leave the
  // agent running on its own, nor a half-written metrics file: the signal
  // goes on to the agent, which gets a grace period before it is killed,
  // and the process ends with 128 + the signal.
  interrupt::Cleanup onSignal([](int sig) {
    if (sig == 0) return;
    util::RemoveTemporaryFiles();
    shell::StopChildren(sig, kAgentStopGrace);
  });
  if (auto err = puppet::LoadPuppetEnv()) return err;
  auto client = api::NewVelmoraClient(api::GetVelmoraURL(), false, cfg.Certname);
  auto runner = shell::NewRunner();
  runOpenvoxWith({*runner, *client, &checkconnectivity::CheckTCPConnection}, cfg, opts);
  return util::Error();
}

}  // namespace app

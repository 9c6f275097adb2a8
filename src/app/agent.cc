// Agent command lines and their outcome.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "agent/agent.h"
#include "app/runopenvox.h"
#include "app/urls.h"
#include "logger/logger.h"
#include "util/path.h"
#include "util/syserr.h"
#include "util/url.h"

namespace app {

namespace {

// A port the agent must be told: leading zeros dropped, empty for none or
// for the default.
std::string_view significantPort(std::string_view port) {
  while (port.size() > 1 && port[0] == '0') port.remove_prefix(1);
  return port == kAgentDefaultPort ? std::string_view() : port;
}

}  // namespace

std::string extractHostname(std::string_view url) {
  auto parsed = util::ParseURL(url);
  return parsed ? parsed->host : "";
}

puppetServerAddress splitPuppetServer(std::string_view value) {
  if (auto url = util::ParseURL(value)) return {url->host, url->port};
  // Not a URL: a host with or without a port, else the value as given.
  auto hp = util::SplitHostPort(value);
  if (hp && !hp->host.empty()) return {hp->host, hp->port};
  return {std::string(value), ""};
}

std::string puppetServerForRecord(std::string_view value) {
  // Anything but a URL is shown as given; a URL by its host, and its port
  // when the agent needs to be told it.
  auto url = util::ParseURL(value);
  if (!url) return std::string(value);
  std::string_view port = significantPort(url->port);
  if (port.empty()) return url->host;
  return util::JoinHostPort(url->host, port);
}

std::string puppetServerOptions(std::string_view value) {
  puppetServerAddress a = splitPuppetServer(value);
  return agent::ServerOptions(a.host, significantPort(a.port));
}

util::Error runPuppet(shell::Runner& runner, const std::string& command,
                      std::optional<shell::ExitStatus>* ended) {
  logger::Info("executing the puppet command", "command", command);
  shell::Result result = runner.Run(command);
  if (ended) *ended = result.End;
  const shell::ExitStatus& end = result.End;
  if (result.Err && !(end.exited() && end.status() == 2)) {
    // No exit status at all (not started, or killed by a signal) is as bad
    // as a failed run: the agent did not do its job.
    if (!end.exited() || end.status() == 1) {
      logger::Error("puppet command execution failed", "status", result.Err);
      return result.Err;
    }
    logger::Warn("puppet run succeeded, but with failures", "status", result.Err);
  }
  logger::Info("completed the puppet command execution");
  return util::Error();
}

util::Error runOpenvoxAgent(shell::Runner& runner, const std::string& environment,
                            const std::string& tags, bool enforce, const config::Config& cfg,
                            std::optional<shell::ExitStatus>* ended) {
  std::string server = cfg.OpenvoxServer.empty() ? "" : puppetServerOptions(cfg.OpenvoxServer);
  return runPuppet(runner, agent::RunCommand(enforce, environment, server, tags), ended);
}

util::Error applyOpenvox(shell::Runner& runner, bool enforce, const std::string& environmentPath,
                         const std::string& environment, const std::string& hieraConfig,
                         std::optional<shell::ExitStatus>* ended) {
  std::string manifest =
      util::CleanPath(environmentPath + "/" + environment + "/manifests/site.pp");
  struct stat st;
  if (::stat(manifest.c_str(), &st) != 0) {
    util::Error cause = util::SysError("stat", manifest, errno);
    return util::Error::WithCause(
        "site.pp not found at " + manifest + ", is the control-repo cloned: " + cause.Text(), cause);
  }
  std::string command =
      agent::ApplyCommand(enforce, environmentPath, environment, hieraConfig, manifest);
  logger::Info("executing the puppet apply command", "enforce", enforce, "environment", environment);
  return runPuppet(runner, command, ended);
}

OpenvoxOutcome agentOutcome(const util::Error& err, const std::optional<shell::ExitStatus>& ended) {
  if (err || !ended || !ended->exited()) return OpenvoxOutcome::Failed;
  // 0: nothing to do, 2: changes; the rest of the detailed codes that are
  // not an error (4, 6) mean some resources failed.
  if (ended->status() == 0 || ended->status() == 2) return OpenvoxOutcome::Success;
  return OpenvoxOutcome::SuccessWithFailures;
}

}  // namespace app

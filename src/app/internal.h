// Pieces of the workflows, visible to their tests.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "api/velmora.h"
#include "app/app.h"
#include "config/config.h"
#include "shell/runner.h"
#include "util/error.h"

namespace app {

inline constexpr const char* kPuppetBin = "/opt/puppetlabs/bin/puppet";
inline constexpr const char* kDefaultEnvironment = "master";

// The host of a URL with an authority ("https://h:8140/x" -> "h"); empty for
// anything else, including a bare host name or "host:port".
std::string extractHostname(std::string_view url);

// Runs an agent command line and classifies its exit status: only a run that
// failed as a whole (status 1), could not start or was killed is an error.
util::Error runPuppet(shell::Runner& runner, const std::string& command);

util::Error runOpenvoxAgent(shell::Runner& runner, const std::string& environment,
                            const std::string& tags, bool enforce, const config::Config& cfg);

util::Error applyOpenvox(shell::Runner& runner, bool enforce, const std::string& environmentPath,
                         const std::string& environment, const std::string& hieraConfig);

// The run's environment: the requested one, else the API's, else "master".
std::string resolveOpenvoxEnvironment(api::VelmoraClient& client, const std::string& certname,
                                      const std::string& requested, bool opensource);

// (metrics host, Puppet server host), never empty.
std::pair<std::string, std::string> resolveCustomerURLs(api::VelmoraClient& client,
                                                        const config::Config& cfg);

// Lexical path cleaning: repeated "/" collapsed, "." dropped, ".." resolved.
std::string cleanPath(std::string_view path);

// What RunOpenvox needs from outside, so tests can stand in for each part.
struct RunOpenvoxDeps {
  shell::Runner& runner;
  api::VelmoraClient& client;
  // The connectivity check; true when every required host answered.
  bool (*checkConnectivity)(std::string_view metricsHost, std::string_view puppetServerHost);
};

// The workflow after the environment file is loaded and the client built.
void runOpenvoxWith(RunOpenvoxDeps deps, const config::Config& cfg,
                    const RunOpenvoxOptions& opts);

}  // namespace app

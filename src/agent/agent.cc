/*
 * Judges how an agent run ended and builds the agent's command lines as single strings. The
 * verdict narrows step by step: an end state must be a real exit, then its code is weighed against
 * the distribution found in the environment. The builders keep no state; optional parts bring
 * their own leading blank, so they can be appended or left out freely.
 */
#include "agent/agent.h"

#include <algorithm>

#include "shell/split.h"

namespace agent {

bool Succeeded(std::int64_t exitCode, sys::Family family) {
  if (std::find(successExitCodes.begin(), successExitCodes.end(), exitCode) !=
      successExitCodes.end()) {
    return true;
  }
  // Exit code 4 passes on Turris and fails elsewhere; 1 fails everywhere.
  return family == sys::Family::Turris && exitCode == 4;
}

bool Succeeded(std::int64_t exitCode) {
  auto distribution = sys::Distribution::FromEnvironment();
  // An unrecognised distribution becomes Family::None, so code 4 then counts as failure.
  return Succeeded(exitCode, distribution ? distribution->family() : sys::Family::None);
}

bool Succeeded(const shell::ExitStatus& end) { return end.exited() && Succeeded(end.status()); }

std::optional<std::int64_t> ReportedExit(const shell::ExitStatus& end) {
  switch (end.state()) {
    case shell::ExitStatus::State::Exited: return end.status();
    // No exit status, being 0 to 255, can be mistaken for -1.
    case shell::ExitStatus::State::Signalled: return -1;
    case shell::ExitStatus::State::NotRun: return std::nullopt;
  }
  return std::nullopt;
}

bool IsAgentRun(std::string_view commandLine) {
  // A plain substring test: "/opt/puppetlabs/bin/puppet agent -t" matches, and so do the enable
  // and disable commands, but "puppet apply" does not.
  return commandLine.find("puppet agent") != std::string_view::npos;
}

std::string EnableCommand(std::string_view puppet) {
  return std::string(puppet) + " agent --enable";
}

std::string DisableCommand(std::string_view reason) {
  return std::string(kPuppetOnPath) + " agent --disable '" + std::string(reason) + "'";
}

std::string UpdateRunCommand(std::string_view mode, const std::string& environment) {
  std::string command =
      std::string(kPuppetOnPath) + " agent -t --" + std::string(mode) + " --detailed-exitcodes";
  if (!environment.empty()) command += " --environment " + shell::QuoteArg(environment);
  return command;
}

std::string ServerOptions(const std::string& host, std::string_view port) {
  // An IPv6 literal goes bare: the agent puts the brackets in its URLs.
  std::string out = " --server " + shell::QuoteArg(host);
  if (!port.empty()) out += " --serverport " + std::string(port);
  return out;
}

std::string RunCommand(bool enforce, const std::string& environment,
                       const std::string& serverOptions, const std::string& tags) {
  std::string command = std::string(kPuppetBin) +
                        (enforce ? " agent -t --no-noop --detailed-exitcodes" : " agent -t --noop");
  if (!environment.empty()) command += " --environment " + shell::QuoteArg(environment);
  // Appended as it stands: ServerOptions has already quoted the host, and quoting the whole again
  // would fuse the options into one word.
  command += serverOptions;
  if (!tags.empty()) command += " --tags " + shell::QuoteArg(tags);
  return command;
}

std::string ApplyCommand(bool enforce, const std::string& environmentPath,
                         const std::string& environment, const std::string& hieraConfig,
                         const std::string& manifest) {
  // The environment is passed even when empty; QuoteArg still makes it a word, so the option does
  // not swallow the next one.
  std::string command = std::string(kPuppetBin) + " apply --detailed-exitcodes --environmentpath " +
                        shell::QuoteArg(environmentPath) + " --environment " +
                        shell::QuoteArg(environment);
  if (!hieraConfig.empty()) command += " --hiera_config " + shell::QuoteArg(hieraConfig);
  if (!enforce) command += " --noop";
  return command + " " + shell::QuoteArg(manifest);
}

}  // namespace agent

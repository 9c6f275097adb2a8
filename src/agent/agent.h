// What the program knows about the configuration agent: where it and its
// state files live, the command lines both workflows run, and which of its
// exit codes count as success.
//
//   std::string command = agent::UpdateRunCommand("noop", "production");
//   if (!agent::Succeeded(result.End)) ...
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/exitstatus.h"
#include "system/osrelease.h"

namespace agent {

// The agent's executable, as run-openvox calls it.
inline constexpr const char* kPuppetBin = "/opt/puppetlabs/bin/puppet";
// The agent as system-update calls it: found on its PATH, which holds
// kPrivateBinDir.
inline constexpr const char* kPuppetOnPath = "puppet";
// The agent's own bin directory.
inline constexpr const char* kPrivateBinDir = "/opt/puppetlabs/puppet/bin";

// Exists while an agent run is in progress; the agent writes its pid in it.
inline constexpr const char* kRunLockFile =
    "/opt/puppetlabs/puppet/cache/state/agent_catalog_run.lock";
// Exists while the agent is disabled.
inline constexpr const char* kAgentDisabledLockFile =
    "/opt/puppetlabs/puppet/cache/state/agent_disabled.lock";
// The agent's report of its last run, written by the agent.
inline constexpr const char* kLastRunReportPath =
    "/opt/puppetlabs/puppet/cache/state/last_run_report.yaml";

// Exit codes of an agent run with detailed exit codes that count as success.
inline constexpr std::array<std::int64_t, 3> successExitCodes = {0, 2, 6};

// Whether an exit code of an agent run with detailed exit codes counts as
// success on a distribution of `family`: successExitCodes, and 4 on Turris
// OS, whose agent reports a run with failed resources so.
bool Succeeded(std::int64_t exitCode, sys::Family family);
// The same on this machine's distribution (none known: successExitCodes).
bool Succeeded(std::int64_t exitCode);
// Whether an agent run that ended as `end` counts as success on this
// machine's distribution: it exited with a code that Succeeded accepts. A
// signal or a failure to run never does.
bool Succeeded(const shell::ExitStatus& end);

// The agent's end as a number for records and the metrics file: its exit
// status, or -1 when a signal ended it; empty when it did not run.
std::optional<std::int64_t> ReportedExit(const shell::ExitStatus& end);

// Whether a command line runs the agent (it holds "puppet agent").
bool IsAgentRun(std::string_view commandLine);

// "<puppet> agent --enable".
std::string EnableCommand(std::string_view puppet);
// "puppet agent --disable '<reason>'"; the reason must not contain a single
// quote.
std::string DisableCommand(std::string_view reason);

// system-update's run: "puppet agent -t --<mode> --detailed-exitcodes", plus
// " --environment <name>" (quoted when it needs to be) when not empty.
std::string UpdateRunCommand(std::string_view mode, const std::string& environment);

// " --server HOST", then " --serverport PORT" when `port` is not empty.
std::string ServerOptions(const std::string& host, std::string_view port);

// run-openvox's run: "<kPuppetBin> agent -t --noop", or with `enforce`
// "... --no-noop --detailed-exitcodes"; then " --environment <name>",
// `serverOptions` (ServerOptions) and " --tags <list>", each when not empty.
std::string RunCommand(bool enforce, const std::string& environment,
                       const std::string& serverOptions, const std::string& tags);

// run-openvox's masterless run of `manifest`: "<kPuppetBin> apply
// --detailed-exitcodes --environmentpath P --environment E", then
// " --hiera_config H" when not empty and " --noop" unless `enforce`; every
// path quoted when it needs to be.
std::string ApplyCommand(bool enforce, const std::string& environmentPath,
                         const std::string& environment, const std::string& hieraConfig,
                         const std::string& manifest);

}  // namespace agent

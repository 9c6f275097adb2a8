// The agent control service: system-update's handle on the local OpenVox
// agent. It waits for a run in progress, runs the agent once, and disables
// and enables it. Commands given to RunLogged reach the remote log collector
// (through halvet) unless the open-source mode is on.
//
//   puppet::Service service = puppet::NewService(*client, *runner, cfg);
//   service.WaitForAgent(600);
//   std::int64_t code = service.RunAgent(false, "noop", "production");
//   if (!agent::Succeeded(code)) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "api/velmora.h"
#include "config/config.h"
#include "halvet/halvet.h"
#include "shell/runner.h"
#include "util/error.h"

namespace puppet {

// How often WaitForAgent looks at the run lock.
inline constexpr std::chrono::seconds kAgentPollInterval{5};

// What the service needs of the machine besides the runner: a look at the
// agent's run lock, a clock and a way to sleep. The defaults are the real
// ones; tests put in their own.
struct Platform {
  // 0 when the run lock exists (stat, following symbolic links), else the
  // errno of the failed look-up (ENOENT: no run in progress).
  std::function<int()> statRunLock;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::seconds)> sleep;
  // The pid written in the run lock; empty when it cannot be read or holds
  // no pid.
  std::function<std::optional<pid_t>()> runLockPid;
  // Whether a process with this pid exists.
  std::function<bool(pid_t)> processExists;
};

// The real look-up, clock and sleep.
Platform SystemPlatform();

// The pid in the text of a run lock: decimal digits, maybe followed by a
// line end; empty for anything else.
std::optional<pid_t> ParseRunLockPid(std::string_view text);

// Whether a process with this pid exists (one we may not signal counts).
bool ProcessExists(pid_t pid);

class Service {
 public:
  // Every part given; `halvet` absent means nothing is streamed (set it
  // exactly when `opensource` is false). NewService is the usual way in.
  // Parts of `platform` left empty are the real ones.
  Service(shell::Runner& runner, std::optional<halvet::Halvet> halvet,
          api::VelmoraClient& apiClient, std::string certName, std::string openvoxServer,
          bool opensource, Platform platform = {});

  // Runs one command line: through the runner's Run in the open-source mode
  // (the exit code is not looked at, only the run error counts), else
  // remote-logged with the certname. Returns that error unchanged.
  util::Error RunLogged(const std::string& command);

  // "puppet agent --enable", output discarded.
  util::Error EnableAgent();

  // "puppet agent --disable '<reason>'", output discarded. The reason must
  // not contain a single quote.
  util::Error DisableAgent(const std::string& reason);

  // One agent run: "puppet agent -t --<mode> --detailed-exitcodes", plus
  // " --environment <name>" when `environment` is not empty (quoted when it
  // needs to be, so it stays one argument). `mode` is "noop" or "no-noop".
  //
  // Remote-logged (and not open-source): 0 when the run counted as a success,
  // else 1. Otherwise through the runner: agent::ReportedExit of the agent's
  // end (its exit status, -1 for a signal), or 1 when it could not be
  // started, so that agent::Succeeded is false for a run that never
  // finished.
  std::int64_t RunAgent(bool remoteLogged, const std::string& mode, const std::string& environment);

  // True when the run lock exists. A check that finds none leaves one echo
  // line where the service's logged output goes ("lock file not found", or
  // "error checking lock file" when the look-up failed otherwise).
  bool IsAgentRunning();

  // Returns once no run is in progress or, at the first check after
  // `seconds` have passed, with a warning. Checks at once, then every 5 s.
  // A run lock whose pid names no process was left by an agent that died
  // (SIGKILL, the OOM killer, a power cut): it is stale, and the wait ends
  // at once, as the agent itself would go ahead. A lock without a readable
  // pid is waited for.
  void WaitForAgent(int seconds);

  const std::string& CertName() const { return certName_; }
  const std::string& OpenvoxServer() const { return openvoxServer_; }
  bool Opensource() const { return opensource_; }
  bool HasHalvet() const { return halvet_.has_value(); }

 private:
  shell::Runner* runner_;
  std::optional<halvet::Halvet> halvet_;
  api::VelmoraClient* apiClient_;
  std::string certName_;
  std::string openvoxServer_;
  bool opensource_;
  Platform platform_;
};

// The service for this run: certname, Puppet server and open-source flag
// from `cfg`; a halvet (NewHalvet) unless in the open-source mode. The
// client and the runner must outlive the service.
Service NewService(api::VelmoraClient& apiClient, shell::Runner& runner, const config::Config& cfg,
                   Platform platform = {});

// "<puppet> agent --enable" through `runner`, output discarded; `puppet` is
// the agent's command ("puppet" on system-update's PATH, or its full path).
// The errors are those of Service::EnableAgent.
util::Error EnableAgent(shell::Runner& runner, const std::string& puppet);

}  // namespace puppet

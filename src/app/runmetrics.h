// Each run's outcome as node-exporter metrics, so that a fleet can alert on
// runs that fail or stop happening: both commands end with status 0 after
// most failures, which a timer watching exit codes cannot see.
//
// One textfile per command beside the connectivity file, written at the end
// of every run that got past its command-line and host checks (also when it
// failed, was aborted or is ending on a signal). Servers without a node
// exporter (no directory) get nothing and no record above DEBUG.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/exitstatus.h"

namespace app {

inline constexpr const char* kMetricsDirectory = "/var/lib/node_exporter";
inline constexpr const char* kRunOpenvoxMetricsFile = "tarnwick_run_openvox.prom";
inline constexpr const char* kSystemUpdateMetricsFile = "tarnwick_system_update.prom";

// How a run-openvox run ended. The names are the `outcome` label values.
enum class OpenvoxOutcome {
  Success,              // "success": the agent ran (0 or 2)
  SuccessWithFailures,  // "success_with_failures": ran, some resources failed (4 or 6)
  Failed,               // "failed": the agent failed as a whole, did not start or was killed
  HostsUnreachable,     // "hosts_unreachable": aborted before the agent, a host did not answer
  Interrupted,          // "interrupted": the program ended on SIGINT, SIGTERM or SIGHUP
};

struct OpenvoxRun {
  std::chrono::system_clock::time_point start;
  OpenvoxOutcome outcome = OpenvoxOutcome::Failed;
  // How the agent ended; empty when this run did not start it. Written as
  // agent::ReportedExit says.
  std::optional<shell::ExitStatus> agentEnd;
  bool apply = false;    // masterless (puppet apply) rather than agent mode
  bool enforce = false;  // changes applied rather than only reported
  std::string environment;
};

// How a system-update run ended. The names are the `outcome` label values.
enum class UpdateOutcome {
  WindowUnreadable,      // "window_unreadable": the service window could not be read
  WindowInactive,        // "window_inactive": no open window, nothing done
  RepositoriesFailed,    // "repositories_failed": refresh or CA certificates failed
  PreflightFailed,       // "preflight_failed": the report-only agent run failed
  DisableFailed,         // "agent_disable_failed": the agent could not be disabled
  UpdateFailed,          // "update_failed": the package update failed
  CloseFailed,           // "window_close_failed": updated, but the window stayed open
  Updated,               // "updated": updated and the window closed
  Interrupted,           // "interrupted": ended on SIGINT, SIGTERM or SIGHUP
};

struct UpdateRun {
  std::chrono::system_clock::time_point start;
  UpdateOutcome outcome = UpdateOutcome::Interrupted;
  // The newest installed kernel is not the running one and this run did not
  // reboot into it.
  bool rebootRequired = false;
  // From a successful post-update scan.
  struct cves {
    std::int64_t fixed;
    std::int64_t remaining;
  };
  std::optional<cves> scan;
  // Processes still running code that the update replaced, and their units;
  // zero when the run reboots, absent when the run did not get as far as
  // the kernel check or the processes could not be listed.
  struct restarts {
    std::int64_t services;
    std::int64_t processes;
  };
  std::optional<restarts> needRestart;
  // The run found the agent disabled by an earlier run that did not finish
  // and enabled it.
  bool agentReenabled = false;
  // The run changed the agent's state and the agent is disabled at its end.
  bool agentLeftDisabled = false;
  // What the distribution's own reboot signal said after the update (dnf
  // needs-restarting -r, zypper needs-rebooting, /run/reboot-required);
  // absent when the run did not get as far as the kernel check, rebooted,
  // or the signal could not be read.
  std::optional<bool> rebootRecommended;
};

// A run's record while it runs, shared with the signal watcher: the
// workflow fills it in, and whoever ends the run first writes it, once.
// `Run` is OpenvoxRun or UpdateRun. Every call takes the record's lock.
template <class Run>
class runRecorder {
 public:
  using Outcome = decltype(Run::outcome);

  // `write` gets the file's text when the run ends.
  explicit runRecorder(std::function<void(const std::string& text)> write);
  // Changes the record.
  void Update(const std::function<void(Run&)>& change);
  // Ends the run with `outcome` and writes the file, unless already written;
  // `last`, when given, makes the record's last changes first (and only
  // then). After Interrupted the outcome is "interrupted" whoever ends the
  // run.
  void Finish(Outcome outcome, const std::function<void(Run&)>& last = nullptr);
  // A signal is ending the process: an agent stopped by us says nothing of
  // its own outcome.
  void Interrupted();

 private:
  std::function<void(const std::string&)> write_;
  std::mutex mu_;
  Run run_;
  bool written_ = false;
  bool interrupted_ = false;
};

using openvoxRecorder = runRecorder<OpenvoxRun>;
using updateRecorder = runRecorder<UpdateRun>;

std::string_view OutcomeName(OpenvoxOutcome o);
std::string_view OutcomeName(UpdateOutcome o);

// The files' text, with `end` as the run's end.
std::string openvoxMetricsText(const OpenvoxRun& run, std::chrono::system_clock::time_point end);
std::string updateMetricsText(const UpdateRun& run, std::chrono::system_clock::time_point end);

// Writes the file `name` in `directory` atomically (temporary file, synced,
// mode 0644, renamed). A missing directory writes nothing and logs at DEBUG;
// any other failure is a WARN: the run's own outcome stands.
void writeRunMetrics(const std::string& directory, const std::string& name,
                     const std::string& text);

}  // namespace app

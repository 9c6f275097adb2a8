/*
 * Collects what happened in one run and turns it, once, into metrics text for the node exporter. A
 * recorder stamps the start when it is built, takes changes through Update, and on the first
 * Finish renders its run and hands the text to the write function it was given. Interrupted only
 * sets a flag, which Finish turns into the outcome. These methods share the run and two flags
 * under one mutex, so different threads can call them. Each rendering fills a fresh Registry, so
 * no series carries over from an earlier one.
 */
#include "app/runmetrics.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <initializer_list>

#include "agent/agent.h"
#include "logger/logger.h"
#include "metrics/metrics.h"

namespace app {

namespace {

using metrics::GaugeVec;
using metrics::Registry;

// The outcomes that get a series. An enumerator left out here would have no line of its own, and a
// run ending in it would show 0 for all the others.
constexpr OpenvoxOutcome kOpenvoxOutcomes[] = {
    OpenvoxOutcome::Success, OpenvoxOutcome::SuccessWithFailures, OpenvoxOutcome::Failed,
    OpenvoxOutcome::HostsUnreachable, OpenvoxOutcome::Interrupted};

constexpr UpdateOutcome kUpdateOutcomes[] = {
    UpdateOutcome::WindowUnreadable, UpdateOutcome::WindowInactive,
    UpdateOutcome::RepositoriesFailed, UpdateOutcome::PreflightFailed,
    UpdateOutcome::DisableFailed,     UpdateOutcome::UpdateFailed,
    UpdateOutcome::CloseFailed,       UpdateOutcome::Updated,
    UpdateOutcome::Interrupted};

// The cast cuts rather than rounds: 1.2345678 s becomes 1234 ms, then 1.234.
double seconds(std::chrono::system_clock::duration d) {
  // Milliseconds are plenty, and keep the text short.
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) /
         1000.0;
}

// Timestamp, duration and the outcome enumeration, common to both files.
template <class Outcome, std::size_t N>
void common(Registry& r, std::string_view prefix, std::chrono::system_clock::time_point start,
            std::chrono::system_clock::time_point end, Outcome outcome,
            const Outcome (&all)[N]) {
  const std::string p(prefix);
  (void)r.NewGaugeVec(p + "_last_run_timestamp_seconds",
                      "Unix time at which the last run ended.", {})
      .Set({}, seconds(end.time_since_epoch()));
  (void)r.NewGaugeVec(p + "_last_run_duration_seconds", "How long the last run took.", {})
      .Set({}, seconds(end - start));
  GaugeVec& o = r.NewGaugeVec(p + "_last_run_outcome",
                              "How the last run ended: 1 for its outcome, 0 for the others.",
                              {"outcome"});
  // Writing the zeros as well keeps the set of series the same from run to run: after Failed,
  // "failed" is 1 and the other four openvox outcomes are 0.
  for (Outcome each : all) (void)o.Set({std::string(OutcomeName(each))}, each == outcome ? 1 : 0);
}

}  // namespace

namespace {

// The file's text for each kind of run.
std::string metricsText(const OpenvoxRun& run, std::chrono::system_clock::time_point end) {
  // The two overloads let Finish, written once for both run types, pick the matching text by
  // argument type.
  return openvoxMetricsText(run, end);
}
std::string metricsText(const UpdateRun& run, std::chrono::system_clock::time_point end) {
  return updateMetricsText(run, end);
}

}  // namespace

// The write function must be callable, as Finish calls it without a check. The start time is taken
// here, so a recorder built late makes the run look shorter than it was.
template <class Run>
runRecorder<Run>::runRecorder(std::function<void(const std::string&)> write)
    : write_(std::move(write)) {
  run_.start = std::chrono::system_clock::now();
}

template <class Run>
void runRecorder<Run>::Update(const std::function<void(Run&)>& change) {
  // The change runs with the mutex held, so it must not call back into this recorder. A change
  // made after Finish still alters the run but no longer reaches the written text.
  std::lock_guard lock(mu_);
  change(run_);
}

template <class Run>
void runRecorder<Run>::Finish(Outcome outcome, const std::function<void(Run&)>& last) {
  std::lock_guard lock(mu_);
  // The first call wins: a later Finish returns here without running its last change or writing
  // again.
  if (written_) return;
  written_ = true;
  // Runs before the outcome is set, so an outcome written by this change is overwritten.
  if (last) last(run_);
  run_.outcome = outcome;
  // An interruption outranks the outcome passed in: Finish with Success after Interrupted writes
  // interrupted as 1 and success as 0. The agent's end is cleared so that no exit status is
  // published for such a run. The requires test drops that step for a run type without the field.
  if (interrupted_) {
    run_.outcome = Outcome::Interrupted;
    if constexpr (requires { run_.agentEnd; }) run_.agentEnd.reset();
  }
  // Called with the mutex still held, so a concurrent Finish waits until the write function has
  // returned.
  write_(metricsText(run_, std::chrono::system_clock::now()));
}

template <class Run>
void runRecorder<Run>::Interrupted() {
  // Writes nothing by itself, and has no effect on the text once Finish has written it.
  std::lock_guard lock(mu_);
  interrupted_ = true;
}

// The member templates are defined in this source file, so other files can link only against the
// run types instantiated here. A further run type needs its own line.
template class runRecorder<OpenvoxRun>;
template class runRecorder<UpdateRun>;

// The strings become label values, so renaming one starts a new series and breaks queries on the
// old name. With no default in the switch, a compiler can warn about an enumerator without a case;
// the return after it covers values outside the enumeration.
std::string_view OutcomeName(OpenvoxOutcome o) {
  switch (o) {
    case OpenvoxOutcome::Success: return "success";
    case OpenvoxOutcome::SuccessWithFailures: return "success_with_failures";
    case OpenvoxOutcome::Failed: return "failed";
    case OpenvoxOutcome::HostsUnreachable: return "hosts_unreachable";
    case OpenvoxOutcome::Interrupted: return "interrupted";
  }
  return "failed";
}

std::string_view OutcomeName(UpdateOutcome o) {
  switch (o) {
    case UpdateOutcome::WindowUnreadable: return "window_unreadable";
    case UpdateOutcome::WindowInactive: return "window_inactive";
    case UpdateOutcome::RepositoriesFailed: return "repositories_failed";
    case UpdateOutcome::PreflightFailed: return "preflight_failed";
    case UpdateOutcome::DisableFailed: return "agent_disable_failed";
    case UpdateOutcome::UpdateFailed: return "update_failed";
    case UpdateOutcome::CloseFailed: return "window_close_failed";
    case UpdateOutcome::Updated: return "updated";
    case UpdateOutcome::Interrupted: return "interrupted";
  }
  return "interrupted";
}

std::string openvoxMetricsText(const OpenvoxRun& run, std::chrono::system_clock::time_point end) {
  Registry r;
  common(r, "tarnwick_run_openvox", run.start, end, run.outcome, kOpenvoxOutcomes);
  // There is no code when the agent's end was not recorded or ReportedExit gives none for it. The
  // gauge is then left out, since a 0 would read as a clean exit.
  if (std::optional<std::int64_t> code = run.agentEnd ? agent::ReportedExit(*run.agentEnd)
                                                       : std::nullopt) {
    (void)r.NewGaugeVec("tarnwick_run_openvox_agent_exit_status",
                        "Exit status of the agent in the last run; -1 when a signal ended it.",
                        {})
        .Set({}, static_cast<double>(*code));
  }
  (void)r.NewGaugeVec("tarnwick_run_openvox_last_run_info",
                      "Settings of the last run: mode (agent or apply), run (noop or enforce) "
                      "and the agent environment.",
                      {"mode", "run", "environment"})
      .Set({run.apply ? "apply" : "agent", run.enforce ? "enforce" : "noop", run.environment}, 1);
  return r.Text();
}

std::string updateMetricsText(const UpdateRun& run, std::chrono::system_clock::time_point end) {
  Registry r;
  common(r, "tarnwick_system_update", run.start, end, run.outcome, kUpdateOutcomes);
  (void)r.NewGaugeVec("tarnwick_system_update_reboot_required",
                      "1 when the newest installed kernel is not the running one and the last "
                      "run did not reboot into it.",
                      {})
      .Set({}, run.rebootRequired ? 1 : 0);
  (void)r.NewGaugeVec("tarnwick_system_update_agent_reenabled_after_dead_run",
                      "1 when the last run found the agent disabled by an earlier run that did "
                      "not finish, and enabled it.",
                      {})
      .Set({}, run.agentReenabled ? 1 : 0);
  (void)r.NewGaugeVec("tarnwick_system_update_agent_left_disabled",
                      "1 when the last run changed the agent's state and left it disabled.", {})
      .Set({}, run.agentLeftDisabled ? 1 : 0);
  // Unset means that there is no answer, so the gauge is left out, where a 0 would claim that no
  // reboot is due. The scan and restart counts below follow the same rule.
  if (run.rebootRecommended) {
    (void)r.NewGaugeVec("tarnwick_system_update_reboot_recommended",
                        "1 when, after the last update, the distribution's own signal said a "
                        "reboot is due (dnf needs-restarting -r, zypper needs-rebooting, "
                        "/run/reboot-required); the program reboots only for a newer kernel.",
                        {})
        .Set({}, *run.rebootRecommended ? 1 : 0);
  }
  if (run.scan) {
    (void)r.NewGaugeVec("tarnwick_system_update_cves_fixed",
                        "CVEs fixed by the last update, from the post-update scan.", {})
        .Set({}, static_cast<double>(run.scan->fixed));
    (void)r.NewGaugeVec("tarnwick_system_update_cves_remaining",
                        "CVEs still open after the last update, from the post-update scan.", {})
        .Set({}, static_cast<double>(run.scan->remaining));
  }
  if (run.needRestart) {
    (void)r.NewGaugeVec("tarnwick_system_update_services_need_restart",
                        "Services (or commands outside a service) still running libraries or "
                        "programs that the last update replaced.",
                        {})
        .Set({}, static_cast<double>(run.needRestart->services));
    (void)r.NewGaugeVec("tarnwick_system_update_processes_need_restart",
                        "Processes still running libraries or programs that the last update "
                        "replaced.",
                        {})
        .Set({}, static_cast<double>(run.needRestart->processes));
  }
  return r.Text();
}

void writeRunMetrics(const std::string& directory, const std::string& name,
                     const std::string& text) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory is accepted.
  if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    // No node exporter here: nothing to write, nothing to say.
    logger::Debug("no metrics directory, run outcome not written", "directory", directory);
    return;
  }
  const std::string path = directory + "/" + name;
  // A failed write ends as a warning and is not passed on to the caller, so it does not change the
  // run's own result.
  if (util::Error err = metrics::WriteMetricsText(text, path)) {
    logger::Warn("unable to write the run's metrics", "path", path, "error", err);
  }
}

}  // namespace app

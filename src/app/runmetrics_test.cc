/*
 * Checks the text of both commands' metrics files, the recorder's write-once rule and what the
 * writer leaves on disk. The text tests fill a run record by hand, format it with a chosen end
 * time and compare or search the returned string, so they need neither the clock nor a file. The
 * recorder tests pass a callback that collects each text in a vector, which shows how often a run
 * was written as well as what was written. The last test works on real files, in a temporary
 * directory named after the process id.
 */
#include "app/runmetrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logger/log_capture.h"

namespace app {
namespace {

using namespace std::chrono_literals;

// A fixed instant makes every expected number exact: an end of kStart + 90s has to appear as
// 1765800090.
const auto kStart = std::chrono::system_clock::time_point(1765800000s);

TEST(RunMetrics, OpenvoxFile) {
  // The fields are filled by position, so the two booleans are `apply` and `enforce`: false, true
  // becomes mode="agent", run="enforce". Swapping those two in the struct would still compile and
  // change the meaning here.
  OpenvoxRun run{kStart, OpenvoxOutcome::SuccessWithFailures, shell::ExitStatus::Exited(6), false, true, "production"};
  // Comparing the whole text also pins the order: metrics by name, and outcomes by label rather
  // than in enum order. 12345 ms gives a duration of 12.345 and an end of 1765800012.345.
  EXPECT_EQ(openvoxMetricsText(run, kStart + 12345ms),
            "# HELP tarnwick_run_openvox_agent_exit_status Exit status of the agent in the last "
            "run; -1 when a signal ended it.\n"
            "# TYPE tarnwick_run_openvox_agent_exit_status gauge\n"
            "tarnwick_run_openvox_agent_exit_status 6\n"
            "# HELP tarnwick_run_openvox_last_run_duration_seconds How long the last run took.\n"
            "# TYPE tarnwick_run_openvox_last_run_duration_seconds gauge\n"
            "tarnwick_run_openvox_last_run_duration_seconds 12.345\n"
            "# HELP tarnwick_run_openvox_last_run_info Settings of the last run: mode (agent or "
            "apply), run (noop or enforce) and the agent environment.\n"
            "# TYPE tarnwick_run_openvox_last_run_info gauge\n"
            "tarnwick_run_openvox_last_run_info{mode=\"agent\",run=\"enforce\",environment="
            "\"production\"} 1\n"
            "# HELP tarnwick_run_openvox_last_run_outcome How the last run ended: 1 for its "
            "outcome, 0 for the others.\n"
            "# TYPE tarnwick_run_openvox_last_run_outcome gauge\n"
            "tarnwick_run_openvox_last_run_outcome{outcome=\"failed\"} 0\n"
            "tarnwick_run_openvox_last_run_outcome{outcome=\"hosts_unreachable\"} 0\n"
            "tarnwick_run_openvox_last_run_outcome{outcome=\"interrupted\"} 0\n"
            "tarnwick_run_openvox_last_run_outcome{outcome=\"success\"} 0\n"
            "tarnwick_run_openvox_last_run_outcome{outcome=\"success_with_failures\"} 1\n"
            "# HELP tarnwick_run_openvox_last_run_timestamp_seconds Unix time at which the last "
            "run ended.\n"
            "# TYPE tarnwick_run_openvox_last_run_timestamp_seconds gauge\n"
            "tarnwick_run_openvox_last_run_timestamp_seconds 1765800012.345\n");
}

TEST(RunMetrics, OpenvoxWithoutAgentRunAndHostileEnvironment) {
  // Aborted before the agent: no exit status. An environment name is
  // outside input and stays one escaped label value.
  OpenvoxRun run{kStart, OpenvoxOutcome::HostsUnreachable, std::nullopt, true, false,
                 "x\"}\nevil 1"};
  std::string text = openvoxMetricsText(run, kStart);
  // The bare name would match the HELP and TYPE lines too, so the metric has to be absent
  // altogether, not just its value.
  EXPECT_EQ(text.find("agent_exit_status"), std::string::npos);
  // The quote becomes backslash-quote and the newline becomes backslash-n, while the brace stays
  // as it is. Left raw, the newline would end the sample early and "evil 1" would read as a metric
  // of its own.
  EXPECT_NE(text.find("{mode=\"apply\",run=\"noop\",environment=\"x\\\"}\\nevil 1\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("outcome{outcome=\"hosts_unreachable\"} 1\n"), std::string::npos);
}

TEST(RunMetrics, UpdateFile) {
  // `needRestart` is left empty here; the last check of this test relies on that.
  UpdateRun run{kStart, UpdateOutcome::Updated, true, UpdateRun::cves{15, 10}};
  std::string text = updateMetricsText(run, kStart + 90s);
  for (const char* want : {
           "tarnwick_system_update_cves_fixed 15\n",
           "tarnwick_system_update_cves_remaining 10\n",
           "tarnwick_system_update_last_run_duration_seconds 90\n",
           "tarnwick_system_update_reboot_required 1\n",
           "tarnwick_system_update_last_run_outcome{outcome=\"updated\"} 1\n",
           "tarnwick_system_update_last_run_outcome{outcome=\"window_inactive\"} 0\n",
           "tarnwick_system_update_last_run_timestamp_seconds 1765800090\n",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
  // Every outcome has its series, exactly one of them at 1.
  int series = 0, ones = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("tarnwick_system_update_last_run_outcome{")) {
      ++series;
      // Adds 1 for a sample whose value is 1; the space in the suffix keeps a value such as 11
      // from counting.
      ones += line.ends_with(" 1");
    }
  }
  // One series for each UpdateOutcome enumerator, so a new outcome changes this number.
  EXPECT_EQ(series, 9);
  EXPECT_EQ(ones, 1);

  // No scan, no counts.
  run.scan.reset();
  EXPECT_EQ(updateMetricsText(run, kStart).find("cves"), std::string::npos);
  // No restart check, no restart lines.
  EXPECT_EQ(text.find("need_restart"), std::string::npos);
}

// The agent's state at the run's end: both series are always there, at 0
// unless the run says otherwise.
TEST(RunMetrics, UpdateFileAgentState) {
  struct Case {
    bool reenabled, leftDisabled;
  };
  // The two mixed cases would catch the fields being swapped, which equal values cannot show.
  for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    UpdateRun run{kStart, UpdateOutcome::Updated};
    run.agentReenabled = c.reenabled;
    run.agentLeftDisabled = c.leftDisabled;
    const std::string text = updateMetricsText(run, kStart);
    // Expects the sample directly after its TYPE line, with nothing in between.
    auto line = [](const char* name, bool on) {
      return std::string("# TYPE ") + name + " gauge\n" + name + (on ? " 1\n" : " 0\n");
    };
    EXPECT_NE(text.find(line("tarnwick_system_update_agent_reenabled_after_dead_run", c.reenabled)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(line("tarnwick_system_update_agent_left_disabled", c.leftDisabled)),
              std::string::npos)
        << text;
  }
}

TEST(RunMetrics, UpdateFileWithRestartCounts) {
  // Different counts, 3 and 7, so that services and processes cannot be mixed up unnoticed.
  UpdateRun run{kStart, UpdateOutcome::Updated, false, std::nullopt, UpdateRun::restarts{3, 7}};
  const std::string text = updateMetricsText(run, kStart);
  EXPECT_NE(text.find("# HELP tarnwick_system_update_services_need_restart Services (or commands "
                      "outside a service) still running libraries or programs that the last "
                      "update replaced.\n"
                      "# TYPE tarnwick_system_update_services_need_restart gauge\n"
                      "tarnwick_system_update_services_need_restart 3\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# HELP tarnwick_system_update_processes_need_restart Processes still "
                      "running libraries or programs that the last update replaced.\n"
                      "# TYPE tarnwick_system_update_processes_need_restart gauge\n"
                      "tarnwick_system_update_processes_need_restart 7\n"),
            std::string::npos)
      << text;
  // Zero is a result and keeps its series, unlike an absent count: a reader can tell "nothing to
  // restart" from "not checked".
  run.needRestart = UpdateRun::restarts{0, 0};
  EXPECT_NE(updateMetricsText(run, kStart).find("tarnwick_system_update_services_need_restart 0\n"),
            std::string::npos);
}

// Whoever ends the run first writes the record, once; a later end changes
// nothing, and its last changes are not made either.
TEST(RunRecorder, WritesOnceForTheFirstEnd) {
  std::vector<std::string> written;
  updateRecorder record([&](const std::string& text) { written.push_back(text); });
  record.Update([](UpdateRun& r) { r.rebootRequired = true; });
  record.Finish(UpdateOutcome::UpdateFailed, [](UpdateRun& r) { r.agentLeftDisabled = true; });
  record.Finish(UpdateOutcome::Interrupted, [](UpdateRun& r) { r.agentLeftDisabled = false; });
  // Fatal on a mismatch, because the checks below index written[0].
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0].find("tarnwick_system_update_last_run_outcome{outcome=\"update_failed\"} 1"),
            std::string::npos)
      << written[0];
  EXPECT_NE(written[0].find("tarnwick_system_update_reboot_required 1"), std::string::npos);
  // Still 1: the first end's change went in before the text was made, and the second end's reset
  // to false was dropped.
  EXPECT_NE(written[0].find("tarnwick_system_update_agent_left_disabled 1"), std::string::npos);
}

// Once a signal is ending the process the run is interrupted, whoever ends
// it and with what; the agent that we stopped reports nothing.
TEST(RunRecorder, InterruptedRunForgetsTheStoppedAgent) {
  std::vector<std::string> written;
  openvoxRecorder record([&](const std::string& text) { written.push_back(text); });
  // The agent's end is recorded before the signal is noted, as can happen when finishRun has
  // stored it but not yet ended the run. Kept, it would show up as an exit status of -1.
  record.Update([](OpenvoxRun& r) { r.agentEnd = shell::ExitStatus::Signalled(15); });
  record.Interrupted();
  // Stands for the workflow ending the run before the signal handler does: its Failed has to give
  // way to "interrupted".
  record.Finish(OpenvoxOutcome::Failed);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0].find("tarnwick_run_openvox_last_run_outcome{outcome=\"interrupted\"} 1"),
            std::string::npos)
      << written[0];
  EXPECT_EQ(written[0].find("agent_exit_status"), std::string::npos) << written[0];
}

TEST(RunMetrics, WriterWritesAtomicallyAndSkipsAMissingDirectory) {
  auto dir = std::filesystem::temp_directory_path() / ("runmetrics." + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  logger::LogCapture logs;  // INFO and above
  writeRunMetrics(dir.string(), "x.prom", "a 1\n");
  // The writer must not create the missing directory itself.
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(logs.Text(), "");

  std::filesystem::create_directory(dir);
  writeRunMetrics(dir.string(), "x.prom", "a 1\n");
  writeRunMetrics(dir.string(), "x.prom", "a 2\n");
  std::ifstream f(dir / "x.prom");
  std::stringstream got;
  got << f.rdbuf();
  // The second write replaces the first text rather than adding to it.
  EXPECT_EQ(got.str(), "a 2\n");
  struct stat st;
  // Fatal on failure, since `st` would otherwise be read without having been filled.
  ASSERT_EQ(::stat((dir / "x.prom").c_str(), &st), 0);
  // The mask drops the file type bits. Mode 0644 lets an exporter running as another user read the
  // file.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A single entry after two writes means that neither left its temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_EQ(logs.Text(), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace app

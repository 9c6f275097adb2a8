#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "api/internal.h"
#include "api/velmora.h"

namespace api {
namespace {

// A file that cannot be opened gives an empty string, not a failure; callers that depend on the
// content have to check for that.
std::string ReadTestdata(const std::string& name) {
  // API_TESTDATA is a macro that must expand to the directory as a string. Binary mode keeps the
  // bytes as stored.
  std::ifstream in(std::string(API_TESTDATA) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reports written by the agent itself (puppet apply, 7.23).
TEST(LastRunReport, RealAgentReports) {
  struct Case {
    std::string file, time, status;
  } cases[] = {
      {"last_run_report_failed.yaml", "2026-12-15T06:24:17.875356866+00:00", "failed"},
      {"last_run_report_changed.yaml", "2026-12-15T06:24:28.739593195+00:00", "changed"},
  };
  for (const auto& c : cases) {
    std::string yaml = ReadTestdata(c.file);
    // Needed because an empty text parses successfully into an empty record: a missing file would
    // otherwise show up only as puzzling mismatches below.
    ASSERT_FALSE(yaml.empty()) << c.file;
    auto report = parseLastRunReport(yaml);
    ASSERT_TRUE(report.has_value()) << c.file << ": " << report.error().Text();
    EXPECT_EQ(report->Time, c.time);
    EXPECT_EQ(report->Status, c.status);
    EXPECT_TRUE(report->TransactionCompleted);
    EXPECT_FALSE(report->IsLastRunYamlFileNotPresent);
  }
}

// Both forms of the time, to the nanosecond, in any offset; nothing else.
TEST(LastRunReport, TimeForms) {
  using std::chrono::nanoseconds;
  // 2026-12-15T06:24:17.875356866Z
  const auto base = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          nanoseconds(1797315857875356866LL)));
  struct Case {
    const char* text;
    bool ok;
    nanoseconds offset;
  } cases[] = {
      {"2026-12-15T06:24:17.875356866+00:00", true, nanoseconds(0)},
      {"2026-12-15 06:24:17.875356866 +00:00", true, nanoseconds(0)},
      {"2026-12-15T07:24:17.875356866+01:00", true, nanoseconds(0)},
      {"2026-12-15T06:24:17.875356866Z", true, nanoseconds(0)},
      {"2026-12-15T06:24:17+00:00", true, -nanoseconds(875356866)},
      {"", false, {}},
      {"yesterday", false, {}},
      {"2026-12-15", false, {}},
  };
  for (const auto& c : cases) {
    auto t = ParseReportTime(c.text);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::chrono::duration_cast<nanoseconds>(*t - base).count(), c.offset.count())
          << c.text;
    }
  }
}

TEST(LastRunReport, EncodesFourKeysInOrder) {
  auto report = parseLastRunReport(ReadTestdata("last_run_report_failed.yaml"));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(encodeLastRunReport(*report).value(),
            R"({"time":"2026-12-15T06:24:17.875356866+00:00","status":"failed",)"
            R"("transaction_completed":true,"is_last_run_yaml_file_not_present":false})");

  // The record sent when there is no report file: the flag is set and the other members keep their
  // defaults, yet all four keys are still written.
  PuppetLastRunReport missing;
  missing.IsLastRunYamlFileNotPresent = true;
  EXPECT_EQ(encodeLastRunReport(missing).value(),
            R"({"time":"","status":"","transaction_completed":false,"is_last_run_yaml_file_not_present":true})");
}

TEST(LastRunReport, ShapesOfDocument) {
  // For rows with ok false, the expected values are not read. In the alias row the anchor t stores
  // "2026", and the later *t hands that text to "time". In the nested row, "time" and "status"
  // below "logs" and "metrics" are deeper than the top level, so only the final "status" counts.
  struct Case {
    std::string name, yaml;
    bool ok;
    std::string time, status;
    bool completed;
  } cases[] = {
      {"empty file", "", true, "", "", false},
      {"empty document", "---\n", true, "", "", false},
      {"null document", "~\n", true, "", "", false},
      {"comments only", "# nothing\n", true, "", "", false},
      {"plain timestamp kept as written", "time: 2026-01-02 03:04:05.5 +01:00\nstatus: unchanged\n",
       true, "2026-01-02 03:04:05.5 +01:00", "unchanged", false},
      {"null values", "time: ~\nstatus:\ntransaction_completed: null\n", true, "", "", false},
      {"number as status text", "status: 42\n", true, "", "42", false},
      {"nested keys ignored",
       "--- !ruby/object:X\nlogs:\n- time: nested\n  status: nested\nmetrics:\n  time: {time: 1}\n"
       "status: failed\n",
       true, "", "failed", false},
      {"complex key skipped", "? [time]\n: ignored\nstatus: s\n", true, "", "s", false},
      {"alias of a scalar", "x: &t '2026'\ntime: *t\n", true, "2026", "", false},
      {"flow mapping", "{time: t, status: s, transaction_completed: yes}", true, "t", "s", true},
      {"only the first document", "status: first\n---\nstatus: second\n", true, "", "first", false},
      {"sequence", "- time: x\n", false, "", "", false},
      {"scalar", "just text\n", false, "", "", false},
      {"mapping as time", "time:\n  a: 1\n", false, "", "", false},
      {"sequence as status", "status: [a, b]\n", false, "", "", false},
      {"alias of a mapping as status", "m: &m {a: 1}\nstatus: *m\n", false, "", "", false},
      {"not a boolean", "transaction_completed: maybe\n", false, "", "", false},
      {"quoted boolean is text", "transaction_completed: 'true'\n", false, "", "", false},
      {"unclosed flow sequence", "time: [a, b\n", false, "", "", false},
      {"map value in a map value", "status: a: b\n", false, "", "", false},
      {"sequence after mapping", "status: x\n- a\n", false, "", "", false},
      {"bad indentation", "time: a\n  status: b\n c: d\n", false, "", "", false},
  };
  for (const auto& c : cases) {
    auto got = parseLastRunReport(c.yaml);
    // The message calls error() only when there is no value, so a row that wrongly succeeds can
    // still be reported.
    ASSERT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error().Text());
    if (!c.ok) continue;
    EXPECT_EQ(got->Time, c.time) << c.name;
    EXPECT_EQ(got->Status, c.status) << c.name;
    EXPECT_EQ(got->TransactionCompleted, c.completed) << c.name;
  }
}

TEST(LastRunReport, HostileInputFailsCleanly) {
  // Deep nesting is refused by the parser rather than exhausting the stack.
  std::string deep = "logs: " + std::string(100000, '[') + "\n";
  EXPECT_FALSE(parseLastRunReport(deep).has_value());

  // Bytes that are not UTF-8 never make invalid JSON.
  auto odd = parseLastRunReport("status: \"fa\xffiled\"\n");
  // Parsing may refuse the stray byte or let it through; only in the second case is there a record
  // whose JSON must be valid.
  if (odd) {
    auto body = encodeLastRunReport(*odd);
    ASSERT_TRUE(body.has_value());
    EXPECT_TRUE(nlohmann::json::accept(*body)) << *body;
  }

  // A large report with many keys is read for its three values only.
  std::string big = "--- !ruby/object:Puppet::Transaction::Report\n";
  for (int i = 0; i < 100000; ++i) big += "key" + std::to_string(i) + ": value\n";
  // The wanted key comes last, so it is found only if the 100000 keys before it were walked
  // without losing the key and value alternation.
  big += "status: changed\n";
  auto report = parseLastRunReport(big);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->Status, "changed");
}

}  // namespace
}  // namespace api

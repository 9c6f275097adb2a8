/*
 * Pins the exact bytes of the three line forms, then checks how the process-wide logger filters by
 * level. The format tests build a Record by hand from a fixed instant and pass it to a formatter
 * directly, so no logger is involved. Their fixture sets TZ, because the text form shows local
 * time, and puts the old value back afterwards. The last test goes through InitLogger and the
 * logging functions, reading what they write from a string stream.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

namespace logger {
namespace {

using namespace std::chrono;

class RecordFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Keeps unset apart from empty: an absent TZ has to be removed again in TearDown, not set to
    // an empty string.
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    SetZone("UTC");
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    // Conversions such as localtime_r need not reread TZ by themselves, so the change is applied
    // here.
    tzset();
  }
  // 2026-12-15T06:16:00.123456789Z
  static system_clock::time_point Fixed(long nanos = 123456789) {
    // The whole seconds fall on 06:16:00 UTC; the nanoseconds are cut to the system clock's own
    // resolution, which can be coarser.
    return system_clock::time_point(seconds(1797315360)) +
           duration_cast<system_clock::duration>(nanoseconds(nanos));
  }

  std::optional<std::string> saved_tz_;
};

TEST_F(RecordFormat, TextLineHasFieldsInOrder) {
  // The expected line number is taken from this object, so edits higher up do not break the test.
  auto loc = std::source_location::current();
  Record r{Fixed(), Level::Info, "tarnwick-cli", loc, {{"version", "v1.11.2"}}};
  EXPECT_EQ(FormatText(r), "time=2026-12-15T06:16:00.123Z level=INFO source=src/logger/logger_test.cc:" +
                               std::to_string(loc.line()) + " msg=tarnwick-cli version=v1.11.2\n");
}

TEST_F(RecordFormat, TextQuotingAndTypes) {
  auto loc = std::source_location::current();
  util::Error err("exit status 1");
  Record r{Fixed(),
           Level::Error,
           "puppet command execution failed",
           loc,
           {{"error", err},
            {"none", util::Error()},
            {"empty", ""},
            {"eq", "a=b"},
            {"quote", "say \"hi\""},
            {"nl", "two\nlines"},
            {"utf8", "caf\xc3\xa9"},
            {"status", 4},
            {"big", std::uint64_t{18446744073709551615u}},
            {"ok", false}}};
  std::string line = FormatText(r);
  EXPECT_NE(line.find(" msg=\"puppet command execution failed\" error=\"exit status 1\" none=<nil>"
                      " empty=\"\" eq=\"a=b\" quote=\"say \\\"hi\\\"\" nl=\"two\\nlines\""
                      " utf8=caf\xc3\xa9 status=4 big=18446744073709551615 ok=false\n"),
            std::string::npos)
      << line;
}

TEST_F(RecordFormat, TextTimeTruncatesMillisAndShowsOffset) {
  // 06:16 UTC plus nine hours is 15:16, and 999999999 ns must show as .999, not round up to the
  // next second.
  SetZone("Asia/Tokyo");
  Record r{Fixed(999999999), Level::Warn, "m", std::source_location::current(), {}};
  EXPECT_EQ(FormatText(r).substr(0, 35), "time=2026-12-15T15:16:00.999+09:00 ");
  // A negative offset with a half hour: 06:16 minus 3:30 is 02:46.
  SetZone("America/St_Johns");
  r.time = Fixed(0);
  EXPECT_EQ(FormatText(r).substr(0, 35), "time=2026-12-15T02:46:00.000-03:30 ");
}

TEST_F(RecordFormat, JSONLine) {
  auto loc = std::source_location::current();
  // 120000000 ns prints as .12. The explicit length of 5 covers the letter, 0x01, the quote, the
  // backslash and the tab; 0xff alone is not valid UTF-8 and becomes U+FFFD.
  Record r{Fixed(120000000),
           Level::Debug,
           "no file found in the directory",
           loc,
           {{"error", util::Error()},
            {"path", "/etc/puppetlabs/puppet/ssl/private_keys"},
            {"n", -3},
            {"ok", true},
            {"ctl", std::string("a\x01\"\\\t", 5)},
            {"bad", "\xff"}}};
  std::string want = std::string("{\"time\":\"2026-12-15T06:16:00.12Z\",\"level\":\"DEBUG\",") +
                     "\"source\":{\"function\":\"" + loc.function_name() +
                     "\",\"file\":\"src/logger/logger_test.cc\",\"line\":" +
                     std::to_string(loc.line()) +
                     "},\"msg\":\"no file found in the directory\",\"error\":null,"
                     "\"path\":\"/etc/puppetlabs/puppet/ssl/private_keys\",\"n\":-3,\"ok\":true,"
                     "\"ctl\":\"a\\u0001\\\"\\\\\\t\",\"bad\":\"\\ufffd\"}\n";
  EXPECT_EQ(FormatJSON(r), want);
}

TEST_F(RecordFormat, JSONTimeDropsTrailingZeros) {
  Record r{Fixed(0), Level::Info, "m", std::source_location::current(), {}};
  EXPECT_EQ(FormatJSON(r).substr(0, 35), "{\"time\":\"2026-12-15T06:16:00Z\",\"lev");
  r.time = Fixed(1);
  EXPECT_EQ(FormatJSON(r).substr(0, 40), "{\"time\":\"2026-12-15T06:16:00.000000001Z\"");
}

TEST_F(RecordFormat, DefaultFormBeforeInit) {
  Record r{Fixed(), Level::Error, "unknown flag: --foo", std::source_location::current(),
           {{"k", "v w"}}};
  EXPECT_EQ(FormatDefault(r), "2026/12/15 06:16:00 ERROR unknown flag: --foo k=\"v w\"\n");
  // A line feed in the message (an argument) cannot forge a second record.
  r.message = "unknown flag: --x\n2026/12/15 06:16:00 INFO forged";
  r.attrs.clear();
  EXPECT_EQ(FormatDefault(r),
            "2026/12/15 06:16:00 ERROR \"unknown flag: --x\\n2026/12/15 06:16:00 INFO forged\"\n");
  // An invalid UTF-8 byte forces quoting too, and shows as a hex escape where the JSON form has a
  // replacement character.
  r.message = "bad byte \xff";
  EXPECT_EQ(FormatDefault(r), "2026/12/15 06:16:00 ERROR \"bad byte \\xff\"\n");
}

TEST(Logger, LevelsFollowTheDebugSwitch) {
  std::ostringstream out;
  InitLogger(&out, false);
  Debug("hidden");
  Info("shown", "count", 3);
  EXPECT_EQ(out.str().find("hidden"), std::string::npos);
  EXPECT_NE(out.str().find("level=INFO"), std::string::npos);
  EXPECT_NE(out.str().find("msg=shown count=3\n"), std::string::npos);

  // Emptied so that the JSON checks read only what the second logger wrote.
  out.str("");
  InitLogger(&out, true);
  Debug("visible");
  EXPECT_NE(out.str().find("\"level\":\"DEBUG\""), std::string::npos);
  EXPECT_NE(out.str().find("\"msg\":\"visible\""), std::string::npos);
  // The stream is local, so the logger must stop using it before the test returns.
  InitLogger(nullptr, false);
}

}  // namespace
}  // namespace logger

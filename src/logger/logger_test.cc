/*
 * Checks the exact text of the three record forms, the level switch and the journal priority
 * prefix. The format tests build a Record by hand, with a fixed time and a known time zone, and
 * compare the returned string, so they need no logger. The other tests go through InitLogger and
 * the logging functions, which change process-wide state; they put the logger back on standard
 * error when done. The journal tests go furthest, swapping descriptor 2 for a temporary file and
 * reading back what was written.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

namespace logger {
namespace {

using namespace std::chrono;

// Fixes the time zone to UTC for each test and restores the caller's TZ afterwards, because the
// formatters write local time.
class RecordFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Unset and empty are different settings of TZ, so an unset variable is kept as nullopt and
    // later removed again. The value is copied because setenv may invalidate the pointer from
    // getenv.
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
    // localtime_r is not required to look at TZ again, so the change is made known with tzset.
    tzset();
  }
  // 2026-12-15T06:16:00.123456789Z
  static system_clock::time_point Fixed(long nanos = 123456789) {
    // The cast is needed where the clock's own tick is coarser than a nanosecond; the sum would
    // not convert implicitly there.
    return system_clock::time_point(seconds(1797315360)) +
           duration_cast<system_clock::duration>(nanoseconds(nanos));
  }

  std::optional<std::string> saved_tz_;
};

TEST_F(RecordFormat, TextLineHasFieldsInOrder) {
  // Taken into a variable so that the expected line number follows the code when lines move. The
  // expected file name relies on the compiler being given the path from the source root.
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
  // Only the part from msg on is compared; time and source have their own test.
  EXPECT_NE(line.find(" msg=\"puppet command execution failed\" error=\"exit status 1\" none=<nil>"
                      " empty=\"\" eq=\"a=b\" quote=\"say \\\"hi\\\"\" nl=\"two\\nlines\""
                      " utf8=caf\xc3\xa9 status=4 big=18446744073709551615 ok=false\n"),
            std::string::npos)
      << line;
}

// 999999999 ns must show as .999, since rounding up would carry into the next second. 06:16 UTC is
// 15:16 in Tokyo and 02:46 at -03:30, which covers both signs and an offset with a half hour. The
// 35 characters end with the blank after the offset.
TEST_F(RecordFormat, TextTimeTruncatesMillisAndShowsOffset) {
  SetZone("Asia/Tokyo");
  Record r{Fixed(999999999), Level::Warn, "m", std::source_location::current(), {}};
  EXPECT_EQ(FormatText(r).substr(0, 35), "time=2026-12-15T15:16:00.999+09:00 ");
  SetZone("America/St_Johns");
  r.time = Fixed(0);
  EXPECT_EQ(FormatText(r).substr(0, 35), "time=2026-12-15T02:46:00.000-03:30 ");
}

TEST_F(RecordFormat, JSONLine) {
  auto loc = std::source_location::current();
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

// Zero nanoseconds drop the point as well, while 1 ns needs all nine digits, as its leading zeros
// count.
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
  // An invalid byte alone is enough to have the message quoted.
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

  // Empties the stream, so that the checks below see only what is logged after the switch to
  // debug.
  out.str("");
  InitLogger(&out, true);
  Debug("visible");
  EXPECT_NE(out.str().find("\"level\":\"DEBUG\""), std::string::npos);
  EXPECT_NE(out.str().find("\"msg\":\"visible\""), std::string::npos);
  // The logger still points at the local stream, which ends with this test, so it has to be moved
  // off it first.
  InitLogger(nullptr, false);
}

// The rejected values cover missing parts, swapped numbers, numbers that merely share a prefix
// (1310 and 13 against 131), and a sign, blank, hex form or trailing character that a lenient
// parser would let through.
TEST(Journal, StreamMatchesDeviceAndInodeExactly) {
  struct Case {
    const char* env;
    bool want;
  } cases[] = {
      {"2049:131", true},   {nullptr, false},     {"", false},        {"2049", false},
      {"2049:", false},     {":131", false},      {"2049:1310", false}, {"2049:13", false},
      {"2048:131", false},  {"131:2049", false},  {"2049:131:", false}, {" 2049:131", false},
      {"2049:+131", false}, {"0x801:131", false}, {"2049:131\n", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StreamIsJournal(c.env, 2049, 131), c.want) << (c.env ? c.env : "(unset)");
  }
  // The largest 64-bit value must parse without overflow.
  EXPECT_TRUE(StreamIsJournal("18446744073709551615:1", 18446744073709551615u, 1));
  EXPECT_EQ(PriorityPrefix(Level::Error), "<3>");
  EXPECT_EQ(PriorityPrefix(Level::Warn), "<4>");
  EXPECT_EQ(PriorityPrefix(Level::Info), "<6>");
  EXPECT_EQ(PriorityPrefix(Level::Debug), "<7>");
}

// Standard error pointed at a file for the test; JOURNAL_STREAM set to that
// file's identity, to another file's, or unset.
class JournalStderr : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/logger-test-XXXXXX";
    // The name is unlinked right after this, and the file lives on until its descriptors are
    // closed, so nothing stays in /tmp.
    fd_ = ::mkstemp(path);
    ASSERT_GE(fd_, 0);
    ::unlink(path);
    // Keeps the real standard error reachable, so that TearDown can put it back.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
    const char* js = std::getenv("JOURNAL_STREAM");
    savedEnv_ = js ? std::optional<std::string>(js) : std::nullopt;
  }
  void TearDown() override {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
    if (savedEnv_) {
      setenv("JOURNAL_STREAM", savedEnv_->c_str(), 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
    // Comes last because InitLogger looks at descriptor 2 and JOURNAL_STREAM, which have to be
    // restored by then.
    InitLogger(nullptr, false);
  }
  // DEVICE:INODE of the temporary file. A delta of 1 names a different inode on the same device,
  // so only the inode comparison can reject it.
  std::string Identity(long inoDelta = 0) const {
    struct stat st;
    ::fstat(fd_, &st);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + inoDelta);
  }
  // Each line's priority prefix ("" when none) and whether the record's own
  // form follows it.
  std::string Prefixes(bool debug) const {
    // Seeking to the end gives the size. dup2 made descriptor 2 share its offset with fd_, so this
    // moves the offset for standard error too; pread then reads from 0 without using it.
    std::string text(static_cast<std::size_t>(::lseek(fd_, 0, SEEK_END)), '\0');
    (void)::pread(fd_, text.data(), text.size(), 0);
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::size_t n = line.size() > 3 && line[0] == '<' && line[2] == '>' ? 3 : 0;
      out += line.substr(0, n);
      // Adds '|' when the record starts right after the prefix and '?' when it does not. Two text
      // lines for ERROR and WARN in the journal give "<3>|<4>|".
      out += line.compare(n, debug ? 9 : 5, debug ? "{\"time\":\"" : "time=") == 0 ? "|" : "?";
    }
    return out;
  }

  int fd_ = -1;
  int saved_ = -1;
  std::optional<std::string> savedEnv_;
};

TEST_F(JournalStderr, PriorityPrefixOnlyWhenStderrIsTheJournal) {
  struct Case {
    std::string what;
    std::optional<std::string> env;
    bool debug;
    std::string want;
  } cases[] = {
      {"text, journal", Identity(), false, "<3>|<4>|<6>|"},
      {"json, journal", Identity(), true, "<3>|<4>|<6>|<7>|"},
      {"text, another file", Identity(1), false, "|||"},
      {"json, another file", Identity(1), true, "||||"},
      {"text, unset", std::nullopt, false, "|||"},
      {"json, unset", std::nullopt, true, "||||"},
  };
  for (const Case& c : cases) {
    // Truncating leaves the shared offset where it was, so it is also set back to 0; otherwise the
    // next case would write after a gap of zero bytes.
    ASSERT_EQ(::ftruncate(fd_, 0), 0);
    ::lseek(fd_, 0, SEEK_SET);
    if (c.env) {
      setenv("JOURNAL_STREAM", c.env->c_str(), 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
    // Must follow the change of JOURNAL_STREAM, which is read during this call.
    InitLogger(nullptr, c.debug);
    Error("e");
    Warn("w");
    Info("i");
    Debug("d");
    EXPECT_EQ(Prefixes(c.debug), c.want) << c.what;
  }
}

TEST_F(JournalStderr, AWriterOtherThanStderrNeverGetsThePrefix) {
  // The variable does match standard error here, so only the stream passed to InitLogger can turn
  // the prefix off.
  setenv("JOURNAL_STREAM", Identity().c_str(), 1);
  std::ostringstream out;
  InitLogger(&out, false);
  Error("e");
  EXPECT_EQ(out.str().substr(0, 5), "time=");
}

}  // namespace
}  // namespace logger

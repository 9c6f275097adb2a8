#include "api/velmora.h"

#include <gtest/gtest.h>


#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "api/internal.h"
#include "buildinfo.h"
#include "tzdata/tzdata.h"
#include "util/scoped_env.h"
#include "util/url.h"

namespace api {
namespace {

// Setting the variable anew for each row also proves that the value is not cached: the first row
// yields the beta URL, and a remembered answer would fail the second.
TEST(GetVelmoraURL, BetaOnlyForExactlyOne) {
  struct Case {
    const char* value;  // null: unset
    const char* want;
  } cases[] = {
      {"1", buildinfo::kBetaApiURL}, {nullptr, buildinfo::kApiURL}, {"", buildinfo::kApiURL},
      {"0", buildinfo::kApiURL},     {"true", buildinfo::kApiURL},  {"01", buildinfo::kApiURL},
      {"1 ", buildinfo::kApiURL},    {" 1", buildinfo::kApiURL},    {"2", buildinfo::kApiURL},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv("VELMORA_ENV", c.value, 1);
    } else {
      unsetenv("VELMORA_ENV");
    }
    EXPECT_EQ(GetVelmoraURL(), c.want) << (c.value ? c.value : "(unset)");
  }
  // Leaves the variable unset for later tests, whatever it held before.
  unsetenv("VELMORA_ENV");
}

TEST(GetVelmoraURL, BuiltInURLsHaveAHost) {
  // The probe and the log stream take their host from these: a build with a
  // base URL that does not parse would probe and stream to no host at all.
  for (const char* url : {buildinfo::kApiURL, buildinfo::kBetaApiURL}) {
    EXPECT_TRUE(util::ParseURL(url)) << url;
  }
}

TEST(CloseWindowBody, CommentIsQuotedAsJSONString) {
  struct Case {
    std::string comment, want;
  } cases[] = {
      {"", R"({"comments": ""})"},
      {"fixed 3 CVEs", R"({"comments": "fixed 3 CVEs"})"},
      {"line one\nline two", R"({"comments": "line one\nline two"})"},
      {"say \"hi\" \\o/", R"({"comments": "say \"hi\" \\o/"})"},
      {"tab\there", R"({"comments": "tab\there"})"},
      {"caf\xc3\xa9", "{\"comments\": \"caf\xc3\xa9\"}"},
      {"\t\"\\caf\xc3\xa9", "{\"comments\": \"\\t\\\"\\\\caf\xc3\xa9\"}"},
      // Control characters JSON's way, not Go's \x01; a stray byte replaced.
      {"a\x01" "b\x7f", "{\"comments\": \"a\\u0001b\x7f\"}"},
      {"bad \xff byte", "{\"comments\": \"bad \xef\xbf\xbd byte\"}"},
      {"\xe2\x80\xa8", "{\"comments\": \"\xe2\x80\xa8\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(closeWindowBody(c.comment), c.want) << c.comment;
}

// The last row gives its length, 12, so that the string keeps the NUL and the "x" after it; cut at
// the NUL, it would be the valid name "Asia/Tokyo".
TEST(LoadTimeZone, NamesFromTheZoneDatabaseOnly) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"", true},           {"UTC", true},          {"Local", true},
      {"Asia/Tokyo", true}, {"Europe/Berlin", true}, {"America/Argentina/Buenos_Aires", true},
      {"Mars/Olympus", false},
      {"/etc/localtime", false},         // a path, not a name
      {"../../../etc/localtime", false},  // escapes the database
      {"Europe/../Asia/Tokyo", false},
      {"Asia\\Tokyo", false},
      {std::string("Asia/Tokyo\0x", 12), false},
  };
  for (const auto& c : cases) {
    auto zone = loadTimeZone(c.name);
    EXPECT_EQ(zone.has_value(), c.ok) << c.name << ": " << (zone ? "" : zone.error().Text());
  }
  EXPECT_EQ(loadTimeZone("Mars/Olympus").error().Text(), "unknown time zone Mars/Olympus");
}

// Takes `utc` as a UTC clock reading and formats the same instant in `zone`.
std::string localTime(const absl::TimeZone& zone, absl::CivilSecond utc) {
  return absl::FormatTime("%Y-%m-%d %H:%M:%S", absl::FromCivil(utc, absl::UTCTimeZone()), zone);
}

// Routers ship no zone database: the API's zones come from the copy built
// into the executable. Abseil keeps every zone it loaded by name, so these
// names are loaded nowhere else in this binary.
TEST(LoadTimeZone, BuiltInCopyWithoutTheSystemDatabase) {
  util::testing::ScopedEnv tzdir("TZDIR", "/nonexistent/zoneinfo");
  struct Case {
    std::string zone;
    absl::CivilSecond utc;
    std::string want;
  } cases[] = {
      // Summer time from the footer's rule; none in 1978.
      {"Europe/Prague", absl::CivilSecond(2026, 7, 1, 12, 0, 0), "2026-07-01 14:00:00"},
      {"Europe/Prague", absl::CivilSecond(2026, 12, 31, 23, 30, 0), "2027-01-01 00:30:00"},
      {"Europe/Prague", absl::CivilSecond(1978, 7, 1, 12, 0, 0), "1978-07-01 13:00:00"},
      {"America/St_Johns", absl::CivilSecond(2026, 12, 16, 2, 0, 0), "2026-12-15 22:30:00"},
      {"Asia/Kathmandu", absl::CivilSecond(2026, 12, 15, 20, 0, 0), "2026-12-16 01:45:00"},
      // Half an hour of summer time.
      {"Australia/Lord_Howe", absl::CivilSecond(2027, 1, 1, 0, 0, 0), "2027-01-01 11:00:00"},
  };
  for (const auto& c : cases) {
    auto zone = loadTimeZone(c.zone);
    // Must stop the test on failure, as the next line dereferences the zone.
    ASSERT_TRUE(zone.has_value()) << c.zone << ": " << zone.error().Text();
    EXPECT_EQ(localTime(*zone, c.utc), c.want) << c.zone;
  }
  for (std::string name : {"Mars/Olympus", "Mars/Gale"}) {
    EXPECT_EQ(loadTimeZone(name).error().Text(), "unknown time zone " + name);
  }
  // A name that climbs out of the database gets another message than an unknown one: it is refused
  // for its form.
  EXPECT_EQ(loadTimeZone("../Europe/Prague").error().Text(), "time: invalid location name");
}

// Where the system has a zone database, its files win over the built-in copy.
TEST(LoadTimeZone, SystemDatabaseFirst) {
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/tw-zoneinfo-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir(tmpl);
  std::filesystem::create_directory(dir / "Europe");
  {
    // This database's Lisbon keeps Tokyo's time.
    std::ofstream(dir / "Europe" / "Lisbon", std::ios::binary) << tzdata::TZif("Asia/Tokyo").value();
  }
  util::testing::ScopedEnv tzdir("TZDIR", dir.string());
  auto zone = loadTimeZone("Europe/Lisbon");
  // Removed before the assertion so that a failed load leaves no directory behind; the zone is
  // already in memory.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(zone.has_value()) << zone.error().Text();
  // Noon UTC reads 21:00 at Tokyo's nine hours ahead; the real Lisbon would show 13:00 in July.
  EXPECT_EQ(localTime(*zone, absl::CivilSecond(2026, 7, 1, 12, 0, 0)), "2026-07-01 21:00:00");
}

TEST(WindowDate, TheDateInTheWindowsZone) {
  absl::Time lateUTC = absl::FromCivil(absl::CivilSecond(2026, 12, 31, 23, 30, 0), absl::UTCTimeZone());
  struct Case {
    std::string zone, want;
  } cases[] = {
      {"", "2026-12-31"},
      {"UTC", "2026-12-31"},
      {"Asia/Tokyo", "2027-01-01"},       // nine hours ahead: already the next day (and year)
      {"America/New_York", "2026-12-31"},
  };
  for (const auto& c : cases) {
    auto zone = loadTimeZone(c.zone);
    ASSERT_TRUE(zone.has_value()) << c.zone;
    EXPECT_EQ(windowDate(lateUTC, *zone), c.want) << c.zone;
  }
  // The same without the zone database.
  EXPECT_EQ(windowDate(lateUTC, absl::FixedTimeZone(9 * 3600)), "2027-01-01");
  // Behind UTC the date can also fall back a day: 02:00 on March 1 is 21:00 on February 28 five
  // hours west.
  EXPECT_EQ(windowDate(absl::FromCivil(absl::CivilSecond(2026, 3, 1, 2, 0, 0), absl::UTCTimeZone()),
                       absl::FixedTimeZone(-5 * 3600)),
            "2026-02-28");
}

}  // namespace
}  // namespace api

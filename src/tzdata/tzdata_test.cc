#include "tzdata/tzdata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"

// This test's own zone source: "builtin:NAME" is the built-in copy of NAME,
// any other name the system's file, so both load side by side.
namespace absl {
ABSL_NAMESPACE_BEGIN
namespace time_internal::cctz_extension {
namespace {
std::unique_ptr<tzdata::Source> testFactory(const std::string& name, const tzdata::SourceFactory& system) {
  constexpr std::string_view kPrefix = "builtin:";
  if (name.starts_with(kPrefix)) return tzdata::Open(std::string_view(name).substr(kPrefix.size()));
  return system(name);
}
}  // namespace
ZoneInfoSourceFactory zone_info_source_factory = testFactory;
}  // namespace time_internal::cctz_extension
ABSL_NAMESPACE_END
}  // namespace absl

namespace tzdata {
namespace {

absl::Time at(int year) {
  return absl::FromCivil(absl::CivilSecond(year, 1, 1, 0, 0, 0), absl::UTCTimeZone());
}

// What a zone says about one instant, comparable and printable.
std::string describe(const absl::TimeZone& zone, absl::Time t) {
  auto info = zone.At(t);
  return absl::FormatCivilTime(info.cs) + " " + std::to_string(info.offset) + (info.is_dst ? " dst " : " ") +
         info.zone_abbr;
}

// The slimmed copy must convert exactly like the system's full file: at
// instants spread over two centuries, on both sides of every transition, and
// in the transitions abseil derives from the footer rule.
TEST(BuiltIn, EveryZoneConvertsLikeTheSystemFile) {
  auto names = Names();
  ASSERT_GT(names.size(), 400u);
  for (std::string_view name : names) {
    SCOPED_TRACE(std::string(name));
    absl::TimeZone system, builtIn;
    ASSERT_TRUE(absl::LoadTimeZone(std::string(name), &system));
    ASSERT_TRUE(absl::LoadTimeZone("builtin:" + std::string(name), &builtIn));

    for (absl::Time t = at(1900); t < at(2100); t += absl::Hours(24 * 10) + absl::Seconds(1237)) {
      ASSERT_EQ(describe(builtIn, t), describe(system, t)) << absl::FormatTime(t);
    }
    for (absl::Time t = at(1900);;) {
      absl::TimeZone::CivilTransition tr;
      if (!system.NextTransition(t, &tr)) break;
      t = system.At(tr.to).post;
      if (t >= at(2100)) break;
      for (absl::Duration d : {absl::Seconds(-1), absl::ZeroDuration(), absl::Seconds(1)}) {
        ASSERT_EQ(describe(builtIn, t + d), describe(system, t + d)) << absl::FormatTime(t + d);
      }
    }

    for (absl::Time t = at(1970);;) {
      absl::TimeZone::CivilTransition want, got;
      bool haveWant = system.NextTransition(t, &want);
      bool haveGot = builtIn.NextTransition(t, &got);
      ASSERT_EQ(haveGot, haveWant) << "after " << absl::FormatTime(t);
      if (!haveWant) break;
      ASSERT_EQ(got.from, want.from) << "after " << absl::FormatTime(t);
      ASSERT_EQ(got.to, want.to) << "after " << absl::FormatTime(t);
      t = system.At(want.to).post;
      if (t >= at(2100)) break;
    }
  }
}

TEST(BuiltIn, NamesTheSystemZonesOnly) {
  auto names = Names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (std::string_view name : {"Europe/Prague", "America/Argentina/Buenos_Aires", "Etc/GMT+5", "UTC",
                                "Asia/Calcutta"}) {
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), name)) << name;
    EXPECT_NE(Open(name), nullptr) << name;
  }
  // Leap-second and POSIX-only trees, the host's own zone, tables.
  for (std::string_view name : {"right/Europe/Prague", "posix/Europe/Prague", "localtime", "zone.tab",
                                "tzdata.zi", "Europe", "Mars/Olympus", "", "europe/prague"}) {
    EXPECT_FALSE(std::binary_search(names.begin(), names.end(), name)) << name;
    EXPECT_EQ(Open(name), nullptr) << name;
  }
  EXPECT_FALSE(Version().empty());
}

TEST(BuiltIn, SlimTZifLayout) {
  auto data = TZif("Europe/Prague");
  ASSERT_TRUE(data.has_value());
  // An empty version 1 block: its header counts are all zero.
  EXPECT_EQ(data->substr(0, 4), "TZif");
  EXPECT_EQ(data->substr(20, 24), std::string(24, '\0'));
  EXPECT_EQ(data->substr(44, 4), "TZif");
  EXPECT_TRUE(data->ends_with("\nCET-1CEST,M3.5.0,M10.5.0/3\n"));
  // The rule has carried the zone since 1996: nothing after that is stored.
  EXPECT_LT(data->size(), 1000u);
}

}  // namespace
}  // namespace tzdata

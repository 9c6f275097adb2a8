/*
 * Pins down how a window's tag becomes an environment name: first the character replacement alone,
 * then the conditions under which a window yields a name at all.
 */
#include "api/model.h"

#include <gtest/gtest.h>

#include "api/internal.h"

namespace api {
namespace {

TEST(SanitizePuppetEnvironment, OneUnderscorePerCharacterOrInvalidByte) {
  // The split literals, as in "\xac" "5", end the hex escape, which would otherwise swallow the
  // following digit. The explicit length of 3 keeps the NUL inside "a\0b".
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Prod", "Prod"},
      {"feature-x.1", "feature_x_1"},
      {"a_b_9", "a_b_9"},
      {"caf\xc3\xa9", "caf_"},              // two-byte letter
      {"\xe2\x82\xac" "5", "_5"},           // three-byte symbol
      {"\xf0\x9f\x98\x80!", "__"},          // four-byte emoji, then ASCII
      {"a\xff\xfe" "b", "a__b"},            // two invalid bytes
      {"x\xe2\x82", "x__"},                 // truncated sequence: byte by byte
      {"../etc passwd", "___etc_passwd"},
      {std::string("a\0b", 3), "a_b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizePuppetEnvironment(c.in), c.want) << c.in;
  }
}

TEST(PuppetEnvironment, OnlyAutomaticWindowsWithLinuxDetailsPinOne) {
  // A nullopt tag leaves Linux unset, while "" sets the details with an empty tag; both must give
  // an empty name.
  auto window = [](std::string type, std::optional<std::string> tag) {
    ServiceWindow w;
    w.IsWindowOpen = true;
    w.WindowType = std::move(type);
    if (tag) w.Linux = LinuxWindowDetails{*tag, false};
    return w;
  };
  EXPECT_EQ(window("automatic", "feature-x.1").PuppetEnvironment(), "feature_x_1");
  EXPECT_EQ(window("automatic", "").PuppetEnvironment(), "");
  EXPECT_EQ(window("automatic", std::nullopt).PuppetEnvironment(), "");
  // The type must match to the letter: neither a capital nor a leading blank is forgiven.
  EXPECT_EQ(window("Automatic", "prod").PuppetEnvironment(), "");
  EXPECT_EQ(window(" automatic", "prod").PuppetEnvironment(), "");
  EXPECT_EQ(window("manual", "prod").PuppetEnvironment(), "");
  EXPECT_EQ(PuppetEnvironment(std::nullopt), "");
  EXPECT_EQ(PuppetEnvironment(window("automatic", "Prod")), "Prod");
}

}  // namespace
}  // namespace api

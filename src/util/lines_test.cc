/*
 * Splits each text in both modes and compares the lines with the table's.
 */
#include "util/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace util {
namespace {

// Copies each view into a string, so the results compare directly with the table's vectors.
std::vector<std::string> All(std::string_view text, Lines::Mode mode) {
  std::vector<std::string> out;
  for (std::string_view line : Lines(text, mode)) out.emplace_back(line);
  return out;
}

TEST(Lines, SplitsAtNewlines) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    // The lines wanted under KeepCR and under DropCR. DropCR takes one CR at most from a line's
    // end, so "a\rb\r\r" becomes "a\rb\r".
    V keep, drop;
  } cases[] = {
      {"", {}, {}},
      {"\n", {""}, {""}},
      {"a", {"a"}, {"a"}},
      {"a\n", {"a"}, {"a"}},
      {"a\n\nb\n", {"a", "", "b"}, {"a", "", "b"}},
      {"a\n\n", {"a", ""}, {"a", ""}},
      {"a\r\nb\r\n\r\n", {"a\r", "b\r", "\r"}, {"a", "b", ""}},
      // Only a CR right before the line's end is a line end.
      {"a\rb\r\r\nc\r", {"a\rb\r\r", "c\r"}, {"a\rb\r", "c"}},
      {"\r", {"\r"}, {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(All(c.text, Lines::KeepCR), c.keep) << testing::PrintToString(c.text);
    EXPECT_EQ(All(c.text, Lines::DropCR), c.drop) << testing::PrintToString(c.text);
  }
  // With no mode given the CR must stay, as under KeepCR.
  V byDefault;
  for (std::string_view line : Lines("x\r\n")) byDefault.emplace_back(line);
  EXPECT_EQ(byDefault, V{"x\r"});
}

}  // namespace
}  // namespace util

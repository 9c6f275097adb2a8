/*
 * Checks the colour decision as a table of inputs, and the exact escape bytes through the overload
 * with an explicit switch, so the terminal running the test does not matter.
 */
#include "prettyfmt/prettyfmt.h"

#include <gtest/gtest.h>

namespace prettyfmt {
namespace {

TEST(PrettyFmt, ColourRules) {
  struct Case {
    const char* no_color;
    const char* term;
    bool tty;
    bool want;
  } cases[] = {
      {nullptr, "xterm", true, true},   {"", "xterm", true, true},
      {"1", "xterm", true, false},      {nullptr, "dumb", true, false},
      {nullptr, "xterm", false, false}, {nullptr, nullptr, true, true},
  };
  for (const auto& c : cases) {
    // Null pointers are replaced before streaming, as streaming a null char pointer is undefined.
    EXPECT_EQ(ColorWanted(c.no_color, c.term, c.tty), c.want)
        << (c.no_color ? c.no_color : "(unset)") << " " << (c.term ? c.term : "(unset)") << " "
        << c.tty;
  }
}

TEST(PrettyFmt, SgrSequence) {
  EXPECT_EQ(Colorize(Color::Red, "error: x", true), "\x1b[31merror: x\x1b[0m");
  EXPECT_EQ(Colorize(Color::White, "w", true), "\x1b[37mw\x1b[0m");
  EXPECT_EQ(Colorize(Color::Red, "error: x", false), "error: x");
}

}  // namespace
}  // namespace prettyfmt

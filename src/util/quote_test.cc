/*
 * Checks both quoting forms against tables of exact results, and IsPrint on one unassigned code
 * point. The inputs include control characters, invalid UTF-8 and embedded NULs.
 */
#include "util/quote.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(Quote, MatchesGoEscapes) {
  struct Case {
    // Strings rather than char pointers, so a row can hold a NUL when its length is given.
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"tab\tnl\ncr\rbell\a\b\f\v", R"("tab\tnl\ncr\rbell\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable kept
      {"\xc2\xa0", R"("\u00a0")"},                                    // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},                                // zero width space
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xc2\x85", R"("\u0085")"},                                    // C1 control
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},                            // invalid bytes
      {"\xe2\x82", R"("\xe2\x82")"},                                  // truncated
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                          // surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                                  // overlong
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                   // emoji
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

TEST(Quote, UnassignedCodePointIsEscaped) {
  // U+0378 is not in the table of ranges, so this result comes from the C.UTF-8 locale and needs
  // it to be present.
  EXPECT_FALSE(IsPrint(0x0378));
  EXPECT_EQ(Quote("\xcd\xb8"), R"("\u0378")");
}

// The last row has a NUL and a byte that is not UTF-8: three bytes in, the same three between two
// quotes out, five in all.
TEST(SingleQuote, OnlyTheQuoteIsWrittenOut) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", R"('it'\''s')"},
      {"''", R"(''\'''\''')"},
      {"a b\n$x `y` \\ \"z\"", "'a b\n$x `y` \\ \"z\"'"},
      {std::string("a\0\xff", 3), std::string("'a\0\xff'", 5)},
  };
  for (const auto& c : cases) EXPECT_EQ(SingleQuote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace util

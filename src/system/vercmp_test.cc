/*
 * Pins down the order that compareKernelVersions gives, from short tables of documented and edge
 * cases up to very long strings and a data file of tab-separated rows. A table row states its
 * expected sign once and is checked in both argument orders, so a comparison that favours one side
 * fails. Single segments are also compared directly, which shows the numeric and the byte-wise
 * rule apart from the splitting.
 */
#include "system/vercmp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace sys {
namespace {

struct Case {
  std::string a, b;
  int want;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing parameter would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.a << "\" vs \"" << c.b << '"'; }

class CompareKernelVersions : public ::testing::TestWithParam<Case> {};

TEST_P(CompareKernelVersions, OrdersAndIsAntisymmetric) {
  const Case& c = GetParam();
  EXPECT_EQ(compareKernelVersions(c.a, c.b), c.want);
  EXPECT_EQ(compareKernelVersions(c.b, c.a), -c.want) << "swapped";
}

INSTANTIATE_TEST_SUITE_P(
    Documented, CompareKernelVersions,
    ::testing::Values(Case{"6.1.0-13-amd64", "6.1.0-9-amd64", 1},
                      Case{"5.15.0-91-generic", "5.15.0-101-generic", -1},
                      Case{"5.14.0-362.8.1.el9_3.x86_64", "5.14.0-284.11.1.el9_2.x86_64", 1},
                      Case{"1.0~rc1", "1.0", -1}, Case{"1.0a", "1.0", 1}, Case{"2.0", "2.0.0", -1},
                      Case{"1.01", "1.1", 0}, Case{"1.0", "1.0.", 0}, Case{"1.2", "1.10", -1},
                      Case{"5.10a", "5.10.1", -1}, Case{"6.1.0-13-amd64", "6.1.0-13-rt-amd64", -1},
                      Case{"1.0^1", "1.0", 1}));

// These two are neighbouring integers, 10^70 - 1 and 10^70, so the result turns on the extra digit
// although every digit of the smaller one is higher than those of the larger.
const std::string k70Digits(70, '9');
const std::string k70DigitsPlusOne = "1" + std::string(70, '0');

INSTANTIATE_TEST_SUITE_P(
    Edges, CompareKernelVersions,
    ::testing::Values(
        // Numbers far beyond 64 bits compare by value, leading zeros ignored.
        Case{k70Digits, k70DigitsPlusOne, -1}, Case{"1." + k70Digits, "1.000" + k70Digits, 0},
        Case{"18446744073709551616", "18446744073709551615", 1},
        // Tildes at either end.
        Case{"~", "", -1}, Case{"1.0~", "1.0", -1}, Case{"~1", "1", -1}, Case{"~~", "~", -1},
        Case{"1.0~", "1.0~", 0}, Case{"1.0~~a", "1.0~", -1},
        // A tilde pair followed by separators: separators are skipped again.
        Case{"1.0~.a", "1.0~.b", -1}, Case{"1.0~", "1.0~.", 0}, Case{"1.0~.1", "1.0~a", 1},
        // Empty strings and separators only.
        Case{"", "", 0}, Case{"", "1", -1}, Case{"", "a", -1}, Case{"...", "", 0}, Case{"-_+", ".^/", 0},
        Case{"1", "1...", 0},
        // Non-ASCII bytes separate like punctuation.
        Case{"1\xc3\xa9" "2", "1.2", 0}, Case{"\xff", "", 0},
        // Upper-case letters sort before lower-case ones.
        Case{"1.A", "1.a", -1}, Case{"rc", "RC", 1},
        // Zero in all its forms.
        Case{"0", "00", 0}, Case{"0", "", 1}, Case{"1.0", "1", 1}));

TEST(CompareSegments, NumericAndAlphabetic) {
  EXPECT_EQ(compareSegments("0010", "9", true), 1);
  EXPECT_EQ(compareSegments("000", "0", true), 0);
  // An empty digit run has the value zero, just as "000" does.
  EXPECT_EQ(compareSegments("", "0", true), 0);
  EXPECT_EQ(compareSegments("0010", "9", false), -1);  // bytes, not numbers
  EXPECT_EQ(compareSegments("abc", "abd", false), -1);
  EXPECT_EQ(compareSegments("ab", "a", false), 1);
}

TEST(CompareKernelVersions, LongVersionsWithoutRecursionOrOverflow) {
  std::string a, b;
  // Both strings share 5000 equal segments, so the result rests on the last one: 2 against 10 is
  // -1 as numbers but would be 1 as bytes.
  for (int i = 0; i < 5000; ++i) a += "12.";
  b = a;
  a += "2";
  b += "10";
  EXPECT_EQ(compareKernelVersions(a, b), -1);
  const std::string tildes(100000, '~');
  // The longer string still has a tilde where the shorter one ends, and a tilde sorts before the
  // end, so the shorter is newer.
  EXPECT_EQ(compareKernelVersions(tildes, tildes + "~"), 1);
  EXPECT_EQ(compareKernelVersions(std::string(100000, '7'), std::string(100000, '7') + "a"), -1);
}

// Cases from rpm's own test suite, adjusted for "^" as a plain separator.
TEST(CompareKernelVersions, RpmVercmpCases) {
  std::ifstream in(std::string(SYSTEM_TESTDATA) + "/rpmvercmp-cases.txt");
  ASSERT_TRUE(in) << "missing testdata";
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // On a line without tabs t1 is npos and t1 + 1 wraps to 0, so t2 is npos too and the one
    // assertion below covers both missing tabs.
    const auto t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    ASSERT_NE(t2, std::string::npos) << line;
    const std::string a = line.substr(0, t1), b = line.substr(t1 + 1, t2 - t1 - 1);
    const int want = std::stoi(line.substr(t2 + 1));
    EXPECT_EQ(compareKernelVersions(a, b), want) << a << " vs " << b;
    ++checked;
  }
  // A truncated data file would otherwise pass with hardly anything compared.
  EXPECT_GT(checked, 80);
}

}  // namespace
}  // namespace sys

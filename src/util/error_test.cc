/*
 * Pins down how errors render, chain and compare: the cause's text placed on wrapping, recognition
 * by identity, and a result that holds either a value or an error.
 */
#include "util/error.h"

#include <gtest/gtest.h>

namespace util {
namespace {

const Error ErrFixed("fixed failure");

TEST(Error, NoErrorIsFalseAndEmpty) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Text(), "");
  // The result stays false, so a caller can wrap an outcome without testing it first.
  EXPECT_FALSE(Error::Wrap("context: %w", e));
}

TEST(Error, WrapPutsCauseTextInPlaceOfVerb) {
  Error inner("unknown distribution");
  Error mid = Error::Wrap("failed determining the os distribution: %w", inner);
  Error outer = Error::Wrap("OS not supported: %w", mid);
  EXPECT_EQ(outer.Text(),
            "OS not supported: failed determining the os distribution: unknown distribution");
  // Cause() steps back one level, from outer to mid, not to the innermost error.
  EXPECT_EQ(outer.Cause().Text(), mid.Text());
  EXPECT_EQ(Error::Wrap("a (%w) b", inner).Text(), "a (unknown distribution) b");
  EXPECT_EQ(Error::Wrap("no verb", inner).Text(), "no verb: unknown distribution");
}

TEST(Error, FixedErrorRecognisedThroughWrapping) {
  Error wrapped = Error::Wrap("outer: %w", Error::Wrap("inner: %w", ErrFixed));
  EXPECT_TRUE(wrapped.Is(ErrFixed));
  // A copy points to the same node, which is what Is compares.
  Error copy = ErrFixed;
  EXPECT_TRUE(copy.Is(ErrFixed));
  // Same text is not the same error.
  EXPECT_FALSE(Error("fixed failure").Is(ErrFixed));
  EXPECT_FALSE(Error::Wrap("outer: %w", Error("other")).Is(ErrFixed));
}

TEST(Error, WithCauseTakesDataLiterally) {
  // A command line holding "%w" must not have the cause spliced into it.
  Error cause = Error::Wrap("wrapped: %w", ErrFixed);
  // The cause's text is joined by hand because WithCause adds nothing to the text it gets.
  Error e = Error::WithCause("command \"printf %w\" failed: " + cause.Text(), cause);
  EXPECT_EQ(e.Text(), "command \"printf %w\" failed: wrapped: fixed failure");
  EXPECT_TRUE(e.Is(ErrFixed));
  EXPECT_FALSE(Error::WithCause("text", Error()));
}

Expected<int> Half(int n) {
  // Error's constructors are explicit, so the literal can only select the std::string overload of
  // Fail.
  if (n % 2) return Fail("odd");
  return n / 2;
}

TEST(Error, ExpectedCarriesValueOrError) {
  EXPECT_EQ(Half(4).value(), 2);
  auto r = Half(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "odd");
}

}  // namespace
}  // namespace util

/*
 * Pins that the environment check asks whether a variable is set and not what it holds, with
 * ScopedEnv arranging the variable for each test.
 */
#include "system/env.h"

#include <gtest/gtest.h>

#include "util/scoped_env.h"

namespace sys {
namespace {

using util::testing::ScopedEnv;

TEST(RequireEnv, SetEvenEmptyPasses) {
  ScopedEnv name("NAME", "");
  EXPECT_FALSE(RequireOSNameEnv());
  ScopedEnv other("TW_TEST_SOME_VAR", "x");
  EXPECT_FALSE(requireEnv("TW_TEST_SOME_VAR"));
}

TEST(RequireEnv, UnsetFails) {
  // nullopt asks for an unset variable, unlike the empty value above.
  ScopedEnv name("NAME", std::nullopt);
  EXPECT_EQ(RequireOSNameEnv().Text(), "NAME env variable not set");
  EXPECT_EQ(requireEnv("TW_TEST_UNSET_VAR").Text(), "TW_TEST_UNSET_VAR env variable not set");
}

}  // namespace
}  // namespace sys

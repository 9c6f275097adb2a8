/*
 * Compares CleanPath with a table of results, among them parents above the start, with and without
 * a root, and the empty path.
 */
#include "util/path.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(CleanPath, Table) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"/a//b/./c/", "/a/b/c"},
               {"/a/b/../c", "/a/c"},
               {"/../a", "/a"},
               {"a/../../b", "../b"},
               {"", "."},
               {"/", "/"},
               {"/opt/env//master/manifests/site.pp", "/opt/env/master/manifests/site.pp"}};
  // The rows have no names, so a failure shows the input.
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace util

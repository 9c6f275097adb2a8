/*
 * Table-driven checks of splitting URLs and host:port values, of joining a host with a port, and
 * of percent-encoding. The two parsing tables pair an input with a flag for whether it should
 * parse and the parts expected if it does; the encoding table gives the result in both forms. The
 * table loops print the input with a failed check, so that its row can be found.
 */
#include "util/url.h"

#include <gtest/gtest.h>

#include <string>

namespace util {
namespace {

TEST(ParseURL, Parts) {
  struct {
    const char* in;
    bool ok;
    // Rows that expect a refusal leave these out, and aggregate initialization then makes them
    // null pointers.
    const char *scheme, *userinfo, *host, *port, *path;
  } cases[] = {
      {"https://pp.example", true, "https", "", "pp.example", "", ""},
      {"https://u:pw@pp.example:8141/x/y?q=1#f", true, "https", "u:pw", "pp.example", "8141",
       "/x/y"},
      {"https://a@b@pp.example/", true, "https", "a@b", "pp.example", "", "/"},
      {"https://pp.example:/", true, "https", "", "pp.example", "", "/"},
      {"//pp.example/x", true, "", "", "pp.example", "", "/x"},
      {"https://[fd00::5]:8141/", true, "https", "", "fd00::5", "8141", "/"},
      {"https://[fd00::5]/", true, "https", "", "fd00::5", "", "/"},
      {"https://a:1:8141/", true, "https", "", "a:1", "8141", "/"},
      // Escapes only for bytes of multi-byte characters and for "%" itself.
      {"https://b%C3%BCcher.example/", true, "https", "",
       "b\xC3\xBC"
       "cher.example",
       "", "/"},
      {"https://a%25b/", true, "https", "", "a%b", "", "/"},
      {"https://ho%41st/", false},
      {"https://pp%00evil.test/", false},
      {"https://pp%0aevil.test/", false},
      {"https://ho%4/", false},
      {"https://bad host/", false},
      {"https://host\n/", false},
      {"https://host:abc/", false},
      {"https://[fd00::5/", false},
      {"https://[fd00::5]x/", false},
      {"https:///x", false},
      {"https://u@/", false},
      {"https:?//pp.example", false},
      {"pp.example", false},
      {"pp.example:8141", false},
      {"[fd00::5]:8141", false},
      {"mailto:x@y", false},
      {":8141", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto url = ParseURL(c.in);
    // ASSERT rather than EXPECT, since url is dereferenced below: a row that should parse but does
    // not ends the test here instead of reading an empty optional.
    ASSERT_EQ(url.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(url->scheme, c.scheme) << c.in;
    EXPECT_EQ(url->userinfo, c.userinfo) << c.in;
    EXPECT_EQ(url->host, c.host) << c.in;
    EXPECT_EQ(url->port, c.port) << c.in;
    EXPECT_EQ(url->path, c.path) << c.in;
  }
}

TEST(SplitHostPort, ConfiguredForms) {
  struct {
    const char* in;
    bool ok;
    const char *host, *port;
    // Tells "pp.example:" from "pp.example": both have an empty port, but only the first has the
    // colon.
    bool colon;
  } cases[] = {
      {"pp.example", true, "pp.example", "", false},
      {"pp.example:8141", true, "pp.example", "8141", true},
      {"pp.example:", true, "pp.example", "", true},
      {"10.0.0.5:8140", true, "10.0.0.5", "8140", true},
      // The last group of an IPv6 literal is no port.
      {"fd00::5", true, "fd00::5", "", false},
      {"2001:db8::8140", true, "2001:db8::8140", "", false},
      {"[fd00::5]", true, "fd00::5", "", false},
      {"[fd00::5]:8141", true, "fd00::5", "8141", true},
      {"[fd00::5]:", true, "fd00::5", "", true},
      {"[]", true, "", "", false},
      {"", true, "", "", false},
      {"pp.example:http", false},
      {":8141", false},
      {"[fd00::5]x", false},
      {"[fd00::5]:x", false},
      {"[fd00::5", false},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    ASSERT_EQ(hp.has_value(), c.ok) << c.in;
    // The expected parts of a refused row are null, and comparing a std::string with a null const
    // char* is undefined, so the row must be skipped here.
    if (!c.ok) continue;
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
    EXPECT_EQ(hp->colon, c.colon) << c.in;
  }
}

// Only a colon brings brackets, so an IPv4 address stays bare. An empty host is joined too, giving
// ":443", a form that SplitHostPort refuses.
TEST(JoinHostPort, BracketsOnlyAHostWithAColon) {
  EXPECT_EQ(JoinHostPort("pp.example", "443"), "pp.example:443");
  EXPECT_EQ(JoinHostPort("10.0.0.5", "8141"), "10.0.0.5:8141");
  EXPECT_EQ(JoinHostPort("fd00::5", "443"), "[fd00::5]:443");
  EXPECT_EQ(JoinHostPort("", "443"), ":443");
}

TEST(PercentEncode, PathSegmentAndQuery) {
  struct {
    // These are std::string, not const char*, so that the row with an embedded NUL keeps its
    // length: three bytes go in and "a%00b" comes out.
    std::string in, path, query;
  } cases[] = {
      {"web1.acme.example", "web1.acme.example", "web1.acme.example"},
      {"Az09-_.~", "Az09-_.~", "Az09-_.~"},
      {"host-01_a~b", "host-01_a~b", "host-01_a~b"},
      {"", "", ""},
      {"2026-12-16", "2026-12-16", "2026-12-16"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"x?token=1#f", "x%3Ftoken%3D1%23f", "x%3Ftoken%3D1%23f"},
      // A value of dots cannot name the current or the parent segment.
      {"..", "%2E%2E", ".."},
      {".", "%2E", "."},
      {"...", "...", "..."},
      {"../../servers/ping", "..%2F..%2Fservers%2Fping", "..%2F..%2Fservers%2Fping"},
      {"a b%", "a%20b%25", "a+b%25"},
      {"a b&c", "a%20b%26c", "a+b%26c"},
      {"+/?=#%", "%2B%2F%3F%3D%23%25", "%2B%2F%3F%3D%23%25"},
      {"caf\xc3\xa9", "caf%C3%A9", "caf%C3%A9"},
      {"\r\n", "%0D%0A", "%0D%0A"},
      {std::string("a\0b", 3), "a%00b", "a%00b"},
  };
  for (const auto& c : cases) {
    // Each input runs through both forms. The expected values differ only for a blank, "%20"
    // against "+", and for a value that is "." or ".." as a whole.
    EXPECT_EQ(PercentEncode(c.in, Escape::PathSegment), c.path) << c.in;
    EXPECT_EQ(PercentEncode(c.in, Escape::Query), c.query) << c.in;
  }
}

}  // namespace
}  // namespace util

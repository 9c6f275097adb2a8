/*
 * Checks how a response becomes a status, a body and an error, and how a request's method and URL
 * are vetted. The ParseResponse tests pass in a real or failing body, then look at the result and
 * at the body itself, so closing is checked as well as reading. The NewRequest and RedactURL tests
 * compare plain strings and also check that a query string stays out of error texts.
 */
#include "httpx/httpx.h"

#include <gtest/gtest.h>

namespace httpx {
namespace {

// A body whose reading fails, recording whether it was closed.
class FailingBody final : public ResponseBody {
 public:
  explicit FailingBody(bool* closed) : closed_(closed) {}
  util::Expected<std::string> ReadAll() override { return util::Fail("unexpected EOF"); }
  util::Error Close() override {
    *closed_ = true;
    return util::Error();
  }

 private:
  // Not owned: it points at a local of the test, which must outlive the body.
  bool* closed_;
};

TEST(ParseResponse, ReturnsStatusAndWholeBody) {
  Response resp{.StatusCode = 503, .Body = std::make_unique<BytesBody>(R"({"error_text":"x"})")};
  ParsedResponse got = ParseResponse(resp);
  EXPECT_EQ(got.StatusCode, 503);
  EXPECT_EQ(got.Body, R"({"error_text":"x"})");
  EXPECT_FALSE(got.Err);
  // Closed: a second read fails.
  EXPECT_FALSE(resp.Body->ReadAll().has_value());
}

TEST(ParseResponse, ReadFailureKeepsStatusDropsBodyAndCloses) {
  bool closed = false;
  Response resp{.StatusCode = 200, .Body = std::make_unique<FailingBody>(&closed)};
  ParsedResponse got = ParseResponse(resp);
  EXPECT_EQ(got.StatusCode, 200);
  EXPECT_EQ(got.Body, "");
  EXPECT_EQ(got.Err.Text(), "unexpected EOF");
  EXPECT_TRUE(closed);
}

TEST(NewRequest, RejectsMalformedInputBeforeSending) {
  struct Case {
    std::string method, url;
    bool ok;
  } cases[] = {
      {"GET", "https://api.velmora.example/api/window/now", true},
      {"PUT", "https://api.velmora.example/api/customer//certname/x", true},
      {"GET", "https://api.velmora.example/a b", false},
      {"GET", "https://api.velmora.example/a\r\nX-Injected: 1", false},
      {"GET", "not a url", false},
      {"GE T", "https://api.velmora.example/", false},
      {"", "https://api.velmora.example/", false},
  };
  for (const auto& c : cases) {
    // The last argument is nullopt in each case, so the method and the URL alone decide the
    // outcome.
    auto req = NewRequest(c.method, c.url, std::nullopt);
    EXPECT_EQ(req.has_value(), c.ok) << c.method << " " << c.url;
  }
}

TEST(NewRequest, FailureTextOmitsTheQuery) {
  // The space in the path gets the URL refused; the query is there to be looked for in the error
  // text.
  auto req = NewRequest("GET", "https://h/a b?token=secret", std::nullopt);
  ASSERT_FALSE(req.has_value());
  EXPECT_EQ(req.error().Text().find("secret"), std::string::npos) << req.error().Text();
  EXPECT_NE(req.error().Text().find("\"https://h/a b\""), std::string::npos) << req.error().Text();
}

TEST(RedactURL, DropsQueryAndFragment) {
  EXPECT_EQ(RedactURL("https://h/p/certname/x?token=a+b%26c"), "https://h/p/certname/x");
  EXPECT_EQ(RedactURL("https://h/p#frag?x"), "https://h/p");
  EXPECT_EQ(RedactURL("https://h/p"), "https://h/p");
}

}  // namespace
}  // namespace httpx

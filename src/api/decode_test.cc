/*
 * Pins down which API replies the lenient decoder accepts and what callers see when it refuses
 * one. The envelope and window tests feed literal JSON through the same entry points the client
 * code has and check either the decoded members or the mere fact of failure. The error reply tests
 * share a fixture that points the global logger at a string stream and captures standard output,
 * because decodeAPIError reports through both besides its return value. The fixture has to put the
 * logger back after each test.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "api/internal.h"
#include "api/velmora.h"
#include "logger/logger.h"

namespace api {
namespace {

// Cases that are ok with an empty environment show that null and absent values leave the default
// in place. Only a wrong type, an integer out of range or text that is not one JSON value makes
// decoding fail.
TEST(DecodeEnvelope, LenientRules) {
  struct Case {
    std::string name, body;
    bool ok;
    std::string environment;
  } cases[] = {
      {"plain", R"({"status":200,"success":true,"data":{"certname":"a","environment":"prod"}})",
       true, "prod"},
      {"unknown keys ignored", R"({"extra":[1,{"x":2}],"data":{"environment":"e","more":true}})",
       true, "e"},
      {"null data", R"({"data":null})", true, ""},
      {"absent data", R"({"message":"hi"})", true, ""},
      {"null member", R"({"data":{"environment":null}})", true, ""},
      {"null document", "null", true, ""},
      {"wrong member type", R"({"data":{"environment":5}})", false, ""},
      {"data not an object", R"({"data":"prod"})", false, ""},
      {"status not integer", R"({"status":2.5,"data":{"environment":"x"}})", false, ""},
      {"status out of range", R"({"status":18446744073709551615})", false, ""},
      {"success not bool", R"({"success":"true"})", false, ""},
      {"top level array", R"([{"data":{"environment":"x"}}])", false, ""},
      {"html page", "<html><body>502 Bad Gateway</body></html>", false, ""},
      {"truncated", R"({"data":{"environment":"pr)", false, ""},
      {"empty", "", false, ""},
  };
  for (const auto& c : cases) {
    auto got = decodeEnvelope<ServerEnvironment>(c.body, false);
    // ASSERT ends the test on a mismatch, so got is dereferenced below only when it holds a value.
    // The message asks for error() only when there is none.
    ASSERT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error().Text());
    if (c.ok) {
      EXPECT_EQ(got->Data.Environment, c.environment) << c.name;
    }
  }
}

TEST(DecodeEnvelope, FirstValueOnlyIgnoresWhatFollows) {
  std::string body = R"({"data":{"environment":"prod"}} trailing <garbage>)";
  auto first = decodeEnvelope<ServerEnvironment>(body, true);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->Data.Environment, "prod");
  // The same bytes fail in strict mode, which shows that the flag alone makes the difference.
  EXPECT_FALSE(decodeEnvelope<ServerEnvironment>(body, false).has_value());
}

TEST(DecodeEnvelope, CustomerSettingsOptionalRecord) {
  auto with = decodeEnvelope<CustomerSettings>(
      R"({"data":{"customer_id":"acme","tarnwick":{"prometheus_url":"https://p:9090/x","puppetserver_url":""}}})",
      true);
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->Data.CustomerID, "acme");
  ASSERT_TRUE(with->Data.Tarnwick.has_value());
  EXPECT_EQ(with->Data.Tarnwick->PrometheusURL, "https://p:9090/x");

  // A missing key and an explicit null must look the same to callers.
  for (const char* body : {R"({"data":{"customer_id":"acme"}})",
                           R"({"data":{"customer_id":"acme","tarnwick":null}})"}) {
    auto without = decodeEnvelope<CustomerSettings>(body, true);
    ASSERT_TRUE(without.has_value()) << body;
    EXPECT_FALSE(without->Data.Tarnwick.has_value()) << body;
  }
  // An array is neither null nor an object, so it is an error and not an absent record.
  EXPECT_FALSE(decodeEnvelope<CustomerSettings>(R"({"data":{"tarnwick":[]}})", true).has_value());
}

TEST(DecodeEnvelope, InvalidUTF8BecomesReplacementCharacters) {
  // The bytes ff and fe occur in no valid UTF-8, and each gets its own mark of three bytes. The
  // blank after \xfe also ends the escape, which would otherwise swallow any hex digits that
  // follow.
  auto got = decodeEnvelope<std::string>("{\"error_text\":\"bad \xff\xfe end\"}", false);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->ErrorText, "bad \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST(DecodeEnvelope, DeepNestingAndLargeBodiesDoNotCrash) {
  // A parser or destructor recursing once per level could exhaust the stack at 200000 levels. The
  // key is unknown but its value is still parsed, and error_text comes after it to prove that
  // parsing got past.
  std::string deep = "{\"ignored\":" + std::string(200000, '[') + std::string(200000, ']') +
                     ",\"error_text\":\"e\"}";
  auto got = decodeEnvelope<std::string>(deep, false);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->ErrorText, "e");

  // 8 << 20 is 8388608 bytes of data, again with a member behind it.
  std::string big = "{\"data\":\"" + std::string(8 << 20, 'x') + "\",\"error_text\":\"big\"}";
  auto large = decodeEnvelope<std::string>(big, false);
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->Data.size(), 8u << 20);
}

TEST(GetServiceWindowDetails, DecodesTheWindow) {
  auto got = GetServiceWindowDetails(
      R"({"data":{"is_window_open":true,"does_window_exist":true,"window_type":"automatic",
          "timezone":"Europe/Berlin","next_window_local_start_time":"2026-12-16 02:00",
          "linux":{"tarnwick_tag":"feature-x.1","needs_reboot":true}},"status":200})");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const ServiceWindow& w = got->Data;
  EXPECT_TRUE(w.IsWindowOpen);
  EXPECT_EQ(w.Timezone, "Europe/Berlin");
  ASSERT_TRUE(w.Linux.has_value());
  EXPECT_TRUE(w.Linux->NeedsReboot);
  // Both the hyphen and the dot of the tag feature-x.1 become underscores.
  EXPECT_EQ(w.PuppetEnvironment(), "feature_x_1");

  auto open = GetServiceWindowDetails(R"({"data":{"is_window_open":true}})");
  ASSERT_TRUE(open.has_value());
  EXPECT_FALSE(open->Data.Linux.has_value());
  EXPECT_EQ(open->Data.PuppetEnvironment(), "");

  // The first body is not JSON at all; the second is valid JSON with a string where a bool
  // belongs.
  EXPECT_FALSE(GetServiceWindowDetails("Service Unavailable").has_value());
  EXPECT_FALSE(GetServiceWindowDetails(R"({"data":{"is_window_open":"yes"}})").has_value());
}

// Captures standard output (where the red error line goes) and the log.
class DecodeAPIError : public ::testing::Test {
 protected:
  void SetUp() override { logger::InitLogger(&log_, false); }
  // The logger was given the address of log_, which dies with the fixture, so it must be pointed
  // elsewhere first.
  void TearDown() override { logger::InitLogger(nullptr, false); }

  // Captures around the single call, so printed_ holds that call's output and nothing from earlier
  // ones.
  util::Error Decode(const std::string& body, std::int64_t status, const std::string& fallback) {
    httpx::BytesBody reader(body);
    ::testing::internal::CaptureStdout();
    util::Error err = decodeAPIError(reader, status, fallback);
    printed_ = ::testing::internal::GetCapturedStdout();
    return err;
  }

  std::ostringstream log_;
  std::string printed_;
};

TEST_F(DecodeAPIError, ErrorTextIsPrintedAndReturned) {
  // The data is a string here, as the error envelope demands; an object would lead to the
  // fallback, as a later test shows.
  util::Error err = Decode(
      R"({"status":503,"success":false,"data":"x","error_text":"window locked","resolution":"retry later"})",
      503, "fallback");
  EXPECT_EQ(err.Text(), "window locked");
  EXPECT_EQ(printed_, "error: window locked, resolution: retry later\n");  // not a terminal: no colour
  EXPECT_EQ(log_.str(), "");
}

TEST_F(DecodeAPIError, EmptyResolutionLeavesTheBlank) {
  util::Error err = Decode(R"({"error_text":"E"})", 400, "fallback");
  EXPECT_EQ(err.Text(), "E");
  EXPECT_EQ(printed_, "error: E, resolution: \n");
}

TEST_F(DecodeAPIError, UnusableBodiesGiveTheFallbackAndLogTheBody) {
  // Two bodies have a member of the wrong type, two decode but leave error_text empty, and two,
  // the HTML page and the empty body, do not parse.
  const std::string cases[] = {
      R"({"data":{"k":"v"},"error_text":"E"})",  // data not a string
      R"({"error_text":""})",
      R"({"message":"no error text"})",
      "<html><h1>502 Bad Gateway</h1></html>",
      R"({"error_text":5})",
      "",
  };
  for (const auto& body : cases) {
    // Empties the log so that a record of the previous body cannot satisfy the search below.
    log_.str("");
    util::Error err = Decode(body, 502, "unexpected status code fetching customer settings: 502");
    EXPECT_EQ(err.Text(), "unexpected status code fetching customer settings: 502") << body;
    EXPECT_EQ(printed_, "") << body;
    // The search ends at response= because what follows differs from body to body.
    EXPECT_NE(log_.str().find("msg=\"unexpected status code fetching customer settings: 502\" http_status=502 response="),
              std::string::npos)
        << log_.str();
  }
}

TEST_F(DecodeAPIError, UnreadableBodyLogsTheReadError) {
  // Fails in ReadAll, so decoding is not reached and the record carries error= in place of
  // response=.
  class Broken final : public httpx::ResponseBody {
   public:
    util::Expected<std::string> ReadAll() override { return util::Fail("unexpected EOF"); }
    util::Error Close() override { return util::Error(); }
  } broken;
  ::testing::internal::CaptureStdout();
  // Called directly, since the fixture's Decode builds its own readable body from a string.
  util::Error err = decodeAPIError(broken, 500, "failed to inform about latest puppet run status");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(err.Text(), "failed to inform about latest puppet run status");
  EXPECT_NE(log_.str().find("http_status=500 error=\"unexpected EOF\""), std::string::npos)
      << log_.str();
}

}  // namespace
}  // namespace api

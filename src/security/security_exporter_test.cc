/*
 * Checks the decoders, the JSON writers and the mock without any HTTP traffic. Decoding is tested
 * on full, partial, malformed and very large bodies; writing is tested by round trips, in which a
 * record is dumped to text and decoded back to an equal record.
 */
#include "security/security_exporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "security/mock_security_exporter.h"

namespace security {
namespace {

using ::testing::HasSubstr;
using ::testing::Return;

TEST(DecodeScanResponse, AllFields) {
  // Unknown keys are skipped whatever they hold, and keys are case-sensitive: "Total_CVEs" with 99
  // does not touch TotalCVEs, which stays 10.
  auto got = DecodeScanResponse(R"({"success":true,"total_cves":10,"critical_cves":1,"high_cves":2,
    "medium_cves":3,"low_cves":4,"packages_with_updates":7,"kernel_update_available":true,
    "previous_total_cves":25,"cves_fixed":15,"critical_cves_fixed":2,"high_cves_fixed":3,
    "medium_cves_fixed":4,"low_cves_fixed":6,"error":"","extra":{"nested":[1,2,{"x":null}]},"Total_CVEs":99})");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The values follow the declaration order of ScanResponse, so reordering its fields would break
  // this list.
  ScanResponse want{true, 10, 1, 2, 3, 4, 7, true, 25, 15, 2, 3, 4, 6, ""};
  EXPECT_EQ(*got, want);
}

TEST(DecodeScanResponse, MissingAndNullKeysStayZero) {
  auto got = DecodeScanResponse(R"({"success":false,"error":"scanner not installed","total_cves":null})");
  ASSERT_TRUE(got.has_value());
  ScanResponse want;
  want.Error = "scanner not installed";
  EXPECT_EQ(*got, want);

  auto null = DecodeScanResponse("null");
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(*null, ScanResponse{});
}

TEST(DecodeScanResponse, ExtremeIntegers) {
  // The largest value takes the unsigned branch of readInt and just passes its limit; the smallest
  // is negative and takes the signed branch.
  auto got = DecodeScanResponse(R"({"total_cves":9223372036854775807,"cves_fixed":-9223372036854775808})");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->TotalCVEs, INT64_MAX);
  EXPECT_EQ(got->CVEsFixed, INT64_MIN);
}

struct BadReply {
  std::string body;
  std::string want;  // substring of the error
};

class DecodeScanResponseBad : public ::testing::TestWithParam<BadReply> {};

TEST_P(DecodeScanResponseBad, IsAnError) {
  auto got = DecodeScanResponse(GetParam().body);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), HasSubstr(GetParam().want));
}

// Each body fails at one of three stages: the parser, the check for an object at the top level, or
// a field reader. 1e3 is a whole number, but the parser stores it as floating point, so it is
// refused as well.
INSTANTIATE_TEST_SUITE_P(
    Replies, DecodeScanResponseBad,
    ::testing::Values(BadReply{"", "parse error"},
                      BadReply{"<html><body>502 Bad Gateway</body></html>", "parse error"},
                      BadReply{R"({"success":true,"total_cves":)", "parse error"},
                      BadReply{"[1,2,3]", "want an object, got array"},
                      BadReply{"\"ok\"", "want an object, got string"},
                      BadReply{R"({"success":"true"})", "cannot decode \"success\": want a boolean, got string"},
                      BadReply{R"({"total_cves":"10"})", "cannot decode \"total_cves\": want an integer, got string"},
                      BadReply{R"({"total_cves":1.5})", "cannot decode \"total_cves\": want an integer, got number"},
                      BadReply{R"({"low_cves":1e3})", "want an integer"},
                      BadReply{R"({"high_cves":18446744073709551615})", "overflows a 64-bit integer"},
                      BadReply{R"({"error":42})", "cannot decode \"error\": want a string, got number"},
                      BadReply{R"({"error":{"text":"x"}})", "want a string, got object"}));

TEST(DecodeScanResponse, LargeAndDeepReplies) {
  // Several megabytes of extra data around the fields.
  std::string big = R"({"success":true,"cves_fixed":3,"padding":")" + std::string(8 << 20, 'x') + R"("})";
  auto got = DecodeScanResponse(big);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->CVEsFixed, 3);

  // Deep nesting must not exhaust the stack.
  std::string deep = R"({"success":true,"extra":)" + std::string(1 << 20, '[') + std::string(1 << 20, ']') + "}";
  // 1 << 20 gives 1048576 nested arrays. They sit under an unknown key, yet the parser still has
  // to read them and the value has to be destroyed again.
  auto nested = DecodeScanResponse(deep);
  ASSERT_TRUE(nested.has_value()) << nested.error().Text();
  EXPECT_TRUE(nested->Success);
}

TEST(ScanResponseJSON, ErrorLeftOutWhenEmpty) {
  ScanResponse r{true, 10, 1, 2, 3, 4, 7, false, 25, 15, 2, 3, 4, 6, ""};
  nlohmann::json j = r;
  EXPECT_FALSE(j.contains("error"));
  // The record has 15 fields, and the 14 keys are all of them but "error".
  EXPECT_EQ(j.size(), 14u);
  EXPECT_EQ(j["previous_total_cves"], 25);
  auto back = DecodeScanResponse(j.dump());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, r);

  r.Success = false;
  // The quotes inside the text check that escaping survives dump and decode.
  r.Error = "scan failed: \"trivy\" exited 1";
  j = r;
  EXPECT_EQ(j["error"], r.Error);
  back = DecodeScanResponse(j.dump());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, r);
}

TEST(PackageCountJSON, RoundTripAndFailureReply) {
  TotalNumberOfPackagesWithUpdateResponse count{42, true};
  nlohmann::json j = count;
  // nlohmann::json keeps its keys sorted, so has_kernel_update comes first although to_json names
  // it second.
  EXPECT_EQ(j.dump(), R"({"has_kernel_update":true,"total_number_of_packages_with_update":42})");
  auto back = DecodeTotalNumberOfPackagesWithUpdateResponse(j.dump());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, count);

  auto failure = DecodeCommandErrResponse(R"({"output":"E: dpkg was interrupted","error":"exit status 100"})");
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(*failure, (CommandErrResponse{"E: dpkg was interrupted", "exit status 100"}));
  // The number 1 is not taken for true.
  EXPECT_FALSE(DecodeTotalNumberOfPackagesWithUpdateResponse(R"({"has_kernel_update":1})").has_value());
}

// The mock stands in for the client in other modules' tests.
TEST(MockSecurityExporter, ServesCannedReplies) {
  MockSecurityExporter mock;
  ScanResponse scan;
  scan.Success = true;
  EXPECT_CALL(mock, TriggerScan()).WillOnce(Return(scan));
  // The call goes through the base class, so it reaches the mock by virtual dispatch.
  SecurityExporter& exporter = mock;
  auto got = exporter.TriggerScan();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Success);
}

}  // namespace
}  // namespace security

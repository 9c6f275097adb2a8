/*
 * Checks that the mock answers calls made through a VelmoraClient reference, both with a copyable
 * result and with one that can only be moved.
 */
#include "api/mock_velmora_client.h"

#include <gtest/gtest.h>

namespace api {
namespace {

using ::testing::ByMove;
using ::testing::Return;

// The mock stands in wherever a VelmoraClient is taken, move-only results
// included.
TEST(MockVelmoraClient, SubstitutesTheClient) {
  MockVelmoraClient mock;
  // Calling through the base reference reaches the mock only by virtual dispatch, as in the code
  // that takes a client.
  VelmoraClient& client = mock;
  EXPECT_CALL(mock, GetServerEnvironment("web1.acme.example"))
      .WillOnce(Return(util::Expected<std::string>("production")));
  httpx::Response resp{.StatusCode = 200, .Body = std::make_unique<httpx::BytesBody>("{}")};
  EXPECT_CALL(mock, FetchServiceWindowStatus())
      .WillOnce(Return(ByMove(util::Expected<httpx::Response>(std::move(resp)))));

  EXPECT_EQ(client.GetServerEnvironment("web1.acme.example").value(), "production");
  auto got = client.FetchServiceWindowStatus();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(httpx::ParseResponse(*got).Body, "{}");
}

}  // namespace
}  // namespace api

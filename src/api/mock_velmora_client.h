// GMock stand-in for the API client, for the tests of modules that take a
// VelmoraClient.
//
//   api::MockVelmoraClient client;
//   EXPECT_CALL(client, GetServerEnvironment("web1.acme.example"))
//       .WillOnce(testing::Return(util::Expected<std::string>("production")));
#pragma once

#include <gmock/gmock.h>

#include "api/velmora.h"

namespace api {

// Replaces the client's network calls with GMock methods whose results a test scripts through
// EXPECT_CALL. The override qualifier ties each signature to VelmoraClient, so a changed signature
// there stops this class from compiling until it is matched here. Expectations must be set before
// the code under test makes the call; GMock checks them when the mock is destroyed.
class MockVelmoraClient : public VelmoraClient {
 public:
  MOCK_METHOD(util::Error, CloseServiceWindow,
              (const std::string& windowType, const std::string& certname,
               const std::string& timezone, const std::string& comment),
              (override));
  // The response owns its body through a unique_ptr, so a scripted result has to be moved, and one
  // Return(ByMove(...)) serves a single call.
  MOCK_METHOD(util::Expected<httpx::Response>, FetchServiceWindowStatus, (), (override));
  MOCK_METHOD(util::Expected<CustomerSettings>, GetCustomerSettings,
              (const std::string& customerID), (override));
  MOCK_METHOD(util::Expected<std::string>, GetServerEnvironment, (const std::string& certname),
              (override));
  MOCK_METHOD(util::Expected<ServiceWindow>, GetServiceWindowStatus, (), (override));
  MOCK_METHOD(util::Error, NotifyInstallScriptFailure, (const InstallScriptInput& input),
              (override));
  MOCK_METHOD(util::Error, ServerPing, (), (override));
  MOCK_METHOD(util::Error, UpdatePuppetLastRunReport, (), (override));
  MOCK_METHOD(util::Error, VerifyInstallToken, (const InstallScriptInput& input), (override));
};

}  // namespace api

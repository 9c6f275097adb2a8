// GMock double of the security exporter client, for other modules' tests.
#pragma once

#include <gmock/gmock.h>

#include "security/security_exporter.h"

namespace security {

class MockSecurityExporter : public SecurityExporter {
 public:
  MOCK_METHOD(util::Expected<TotalNumberOfPackagesWithUpdateResponse>, GetNumberOfPackageUpdates, (),
              (override));
  MOCK_METHOD(util::Expected<ScanResponse>, TriggerScan, (), (override));
};

}  // namespace security

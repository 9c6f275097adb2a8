// Client of the local security exporter: a service on the server that scans
// the installed packages for known vulnerabilities and answers over plain
// HTTP with JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"

namespace security {

// Reply of "/scan". The counts are meaningful only when Success is true.
struct ScanResponse {
  bool Success = false;
  std::int64_t TotalCVEs = 0;
  std::int64_t CriticalCVEs = 0;
  std::int64_t HighCVEs = 0;
  std::int64_t MediumCVEs = 0;
  std::int64_t LowCVEs = 0;
  std::int64_t PackagesWithUpdates = 0;
  bool KernelUpdateAvailable = false;
  std::int64_t PreviousTotalCVEs = 0;
  std::int64_t CVEsFixed = 0;
  std::int64_t CriticalCVEsFixed = 0;
  std::int64_t HighCVEsFixed = 0;
  std::int64_t MediumCVEsFixed = 0;
  std::int64_t LowCVEsFixed = 0;
  std::string Error;

  bool operator==(const ScanResponse&) const = default;
};

// Reply of "/total_number_of_packages_with_update".
struct TotalNumberOfPackagesWithUpdateResponse {
  std::int64_t TotalNumberOfPackagesWithUpdate = 0;
  bool HasKernelUpdate = false;

  bool operator==(const TotalNumberOfPackagesWithUpdateResponse&) const = default;
};

// The exporter's failure reply on the package-count endpoint.
struct CommandErrResponse {
  std::string CmdOutput;
  std::string Error;

  bool operator==(const CommandErrResponse&) const = default;
};

// JSON forms. Reading ignores unknown keys and leaves missing or null ones
// at zero; a value of the wrong type is an error. "error" of a ScanResponse
// is left out when empty.
void to_json(nlohmann::json& j, const ScanResponse& r);
void to_json(nlohmann::json& j, const TotalNumberOfPackagesWithUpdateResponse& r);
void to_json(nlohmann::json& j, const CommandErrResponse& r);
util::Expected<ScanResponse> DecodeScanResponse(std::string_view body);
util::Expected<TotalNumberOfPackagesWithUpdateResponse> DecodeTotalNumberOfPackagesWithUpdateResponse(
    std::string_view body);
util::Expected<CommandErrResponse> DecodeCommandErrResponse(std::string_view body);

class SecurityExporter {
 public:
  virtual ~SecurityExporter() = default;
  // How many packages have updates, and whether the kernel is among them.
  virtual util::Expected<TotalNumberOfPackagesWithUpdateResponse> GetNumberOfPackageUpdates() = 0;
  // Runs a scan and returns its counts; judging Success is the caller's task.
  virtual util::Expected<ScanResponse> TriggerScan() = 0;
};

// A client of the exporter at `hostURL` (e.g. "http://127.254.254.254:63396");
// request paths are appended to it as they are.
std::unique_ptr<SecurityExporter> NewSecurityExporter(std::string hostURL);

// HTTP settings of one client. A zero timeout means no overall limit.
struct httpClient {
  std::chrono::seconds timeout{0};
};

class securityExporter : public SecurityExporter {
 public:
  securityExporter(httpClient client, std::string hostURL)
      : httpClient_(client), hostURL_(std::move(hostURL)) {}

  util::Expected<TotalNumberOfPackagesWithUpdateResponse> GetNumberOfPackageUpdates() override;
  util::Expected<ScanResponse> TriggerScan() override;

 private:
  httpClient httpClient_;
  std::string hostURL_;
};

}  // namespace security

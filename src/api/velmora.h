// Client of the Velmora management API. Every request authenticates with the
// agent's own certificate and key, loaded afresh each time, and verifies the
// API against the system trust store.
//
//   auto client = api::NewVelmoraClient(api::GetVelmoraURL(), false, cfg.Certname);
//   auto window = client->GetServiceWindowStatus();
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "api/model.h"
#include "httpx/httpx.h"
#include "util/error.h"

namespace api {

// The agent's report of its last run.
using agent::kLastRunReportPath;

// The "time" of the agent's last-run report; nullopt when there is none or
// it cannot be read or parsed (the report's sender logs those).
std::optional<std::string> LastRunReportTime();

// A report's time, in the agent's form ("2026-12-15T06:24:28.739+00:00") or
// as a YAML timestamp ("2026-12-15 06:24:28.739 +00:00"); nullopt for
// anything else.
std::optional<std::chrono::system_clock::time_point> ParseReportTime(std::string_view text);

// Every request, including its body, must finish within this limit.
inline constexpr std::chrono::seconds kRequestTimeout{15};

class VelmoraClient {
 public:
  virtual ~VelmoraClient() = default;

  // Closes today's service window (the date taken in `timezone`, an IANA
  // zone name; empty means UTC) with a comment.
  virtual util::Error CloseServiceWindow(const std::string& windowType,
                                         const std::string& certname,
                                         const std::string& timezone,
                                         const std::string& comment) = 0;
  // The raw reply to the window query; the caller closes its body.
  virtual util::Expected<httpx::Response> FetchServiceWindowStatus() = 0;
  virtual util::Expected<CustomerSettings> GetCustomerSettings(const std::string& customerID) = 0;
  // The server's Puppet environment; may be empty.
  virtual util::Expected<std::string> GetServerEnvironment(const std::string& certname) = 0;
  virtual util::Expected<ServiceWindow> GetServiceWindowStatus() = 0;
  virtual util::Error NotifyInstallScriptFailure(const InstallScriptInput& input) = 0;
  // Tells the API that an agent run is about to start; any reply is fine.
  virtual util::Error ServerPing() = 0;
  // Sends the summary of the agent's last-run report.
  virtual util::Error UpdatePuppetLastRunReport() = 0;
  virtual util::Error VerifyInstallToken(const InstallScriptInput& input) = 0;
};

// The beta API when VELMORA_ENV is exactly "1", else production. Reads the
// variable on every call.
std::string GetVelmoraURL();

// A client for the API at `apiURL` (no trailing slash) that authenticates
// as `certname`. Touches no file; a missing certificate shows only when a
// request is made.
std::unique_ptr<VelmoraClient> NewVelmoraClient(std::string apiURL, bool notifyInstallScriptFailure,
                                                const std::string& certname);

// Decodes the reply body of the window query.
util::Expected<ServiceWindowResponse> GetServiceWindowDetails(std::string_view body);

}  // namespace api

// Records exchanged with the management API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace api {

// The envelope in which the API wraps its replies.
template <class T>
struct VelmoraAPIResponse {
  std::int64_t Status = 0;
  bool Success = false;
  T Data{};
  std::string Message;
  std::string Resolution;
  std::string ErrorText;
};

// The customer's product settings.
struct TarnwickSettings {
  std::string PrometheusURL;    // "prometheus_url"
  std::string PuppetserverURL;  // "puppetserver_url"
};

struct CustomerSettings {
  std::string CustomerID;                   // "customer_id"
  std::optional<TarnwickSettings> Tarnwick;  // "tarnwick"
};

struct ServerEnvironment {
  std::string Certname;     // "certname"
  std::string Environment;  // "environment"
};

// Passed in the URL of the install-script operations, never serialised.
struct InstallScriptInput {
  std::string Certname;
  std::string Token;
};

// Summary of the agent's last run, sent as JSON.
struct PuppetLastRunReport {
  std::string Time;                          // "time"
  std::string Status;                        // "status"
  bool TransactionCompleted = false;         // "transaction_completed"
  bool IsLastRunYamlFileNotPresent = false;  // "is_last_run_yaml_file_not_present"
};

struct LinuxWindowDetails {
  std::string TarnwickTag;   // "tarnwick_tag"
  bool NeedsReboot = false;  // "needs_reboot"
};

struct ServiceWindow {
  bool IsWindowOpen = false;             // "is_window_open"
  bool DoesWindowExist = false;          // "does_window_exist"
  std::string WindowType;                // "window_type"
  std::string Timezone;                  // "timezone"
  std::string NextWindowLocalStartTime;  // "next_window_local_start_time"
  std::optional<LinuxWindowDetails> Linux;  // "linux"

  // The Puppet environment pinned by an automatic window (its tag made safe
  // as an environment name); empty for any other window.
  std::string PuppetEnvironment() const;
};

// As ServiceWindow::PuppetEnvironment, for a window that may be absent.
std::string PuppetEnvironment(const std::optional<ServiceWindow>& window);

struct ServiceWindowResponse {
  ServiceWindow Data;  // "data"
};

}  // namespace api

// Which metrics host and Puppet server this server's customer uses.
#include <optional>
#include <string>

#include "app/urls.h"
#include "buildinfo.h"
#include "certs/certs.h"
#include "logger/logger.h"

namespace app {

namespace {

// The host of the URL a customer setting holds; nullopt when the setting is
// empty, or, with a WARN naming it, when the URL has no host.
std::optional<std::string> settingHost(const std::string& setting, const std::string& url) {
  if (url.empty()) return std::nullopt;
  std::string host = extractHostname(url);
  if (host.empty()) {
    const std::string message = "could not extract hostname from " + setting + ", using default";
    logger::Warn(message, setting, url);
    return std::nullopt;
  }
  return host;
}

}  // namespace

std::pair<std::string, std::string> resolveCustomerURLs(api::VelmoraClient& client,
                                                        const config::Config& cfg) {
  std::string metrics = buildinfo::kMetricsHost;
  std::string puppetServer = buildinfo::kPuppetServer;

  // Settings from the API, unless they cannot or must not be asked for.
  [&] {
    if (cfg.Opensource) return;
    std::string customerID = certs::GetCustomerID(cfg.Certname);
    if (customerID.empty()) {
      logger::Warn("could not determine customer ID from certname, using defaults", "certname",
                   cfg.Certname);
      return;
    }
    auto settings = client.GetCustomerSettings(customerID);
    if (!settings) {
      logger::Warn("failed to fetch customer settings, using defaults", "error", settings.error());
      return;
    }
    if (!settings->Tarnwick) {
      logger::Info("no tarnwick settings configured for customer, using defaults", "customer_id",
                   customerID);
      return;
    }
    const api::TarnwickSettings& t = *settings->Tarnwick;
    if (auto host = settingHost("prometheus_url", t.PrometheusURL)) metrics = *host;
    if (settingHost("puppetserver_url", t.PuppetserverURL)) {
      // The port stays: the agent needs it when it is not the default.
      puppetServer = puppetServerForRecord(t.PuppetserverURL);
    }
  }();

  // The operator's override wins on every path.
  if (!cfg.OpenvoxServer.empty()) puppetServer = puppetServerForRecord(cfg.OpenvoxServer);
  return {metrics, puppetServer};
}

}  // namespace app

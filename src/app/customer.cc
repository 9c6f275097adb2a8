// Which metrics host and Puppet server this server's customer uses.
#include "app/urls.h"
#include "buildinfo.h"
#include "certs/certs.h"
#include "logger/logger.h"

namespace app {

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
    if (!t.PrometheusURL.empty()) {
      std::string host = extractHostname(t.PrometheusURL);
      if (host.empty()) {
        logger::Warn("could not extract hostname from prometheus_url, using default",
                     "prometheus_url", t.PrometheusURL);
      } else {
        metrics = host;
      }
    }
    if (!t.PuppetserverURL.empty()) {
      if (extractHostname(t.PuppetserverURL).empty()) {
        logger::Warn("could not extract hostname from puppetserver_url, using default",
                     "puppetserver_url", t.PuppetserverURL);
      } else {
        // The port stays: the agent needs it when it is not the default.
        puppetServer = puppetServerForRecord(t.PuppetserverURL);
      }
    }
  }();

  // The operator's override wins on every path.
  if (!cfg.OpenvoxServer.empty()) puppetServer = puppetServerForRecord(cfg.OpenvoxServer);
  return {metrics, puppetServer};
}

}  // namespace app

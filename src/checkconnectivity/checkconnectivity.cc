#include "checkconnectivity/checkconnectivity.h"

#include <cstdlib>
#include <memory>
#include <thread>

#include "buildinfo.h"
#include "checkconnectivity/prober.h"
#include "logger/logger.h"
#include "util/limits.h"
#include "util/syserr.h"
#include "util/url.h"

namespace checkconnectivity {

namespace {

struct connectivityMetrics {
  metrics::Registry registry;
  metrics::GaugeVec& gauge;
  connectivityMetrics()
      : gauge(registry.NewGaugeVec("runPuppet_connectivity", "Api connectivity status",
                                   {"host", "port"})) {}
};

connectivityMetrics& connectivity() {
  static connectivityMetrics m;
  return m;
}

// Created at start-up, before any command runs.
[[maybe_unused]] const bool registered = (connectivity(), true);

}  // namespace

metrics::Registry& ConnectivityRegistry() { return connectivity().registry; }
metrics::GaugeVec& ConnectivityGauge() { return connectivity().gauge; }

std::string HostForProbe(std::string_view host) {
  // A ":" with no port digits is left for the lookup to reject.
  auto hp = util::SplitHostPort(host);
  if (!hp || (hp->colon && hp->port.empty())) return std::string(host);
  return hp->host;
}

std::string APIHost() {
  auto url = util::ParseURL(buildinfo::kApiURL);
  return url ? url->host : "";
}

util::Expected<bool> probeHosts(const std::vector<std::string>& hosts, std::string_view port,
                                std::chrono::milliseconds budget, metrics::GaugeVec& gauge) {
  auto prober = std::make_shared<Prober>();
  std::thread loop;
  // Stops and joins the loop on every return; it wakes at once on the stop
  // request, so the join costs nothing.
  struct StopAndJoin {
    Prober& prober;
    std::thread& loop;
    ~StopAndJoin() {
      if (!loop.joinable()) return;
      prober.Stop();
      loop.join();
    }
  } stopAndJoin{*prober, loop};
  util::Error notReady;
  auto started = util::StartThread("the prober loop", [prober] {
    if (auto err = prober->Run()) {
      logger::Info("checking loop stopped due to fatal error: ", "error", err);
    }
  });
  if (started) {
    loop = std::move(*started);
    notReady = prober->WaitReady();
  } else {
    notReady = util::Error::WithCause(started.error().Text(), ErrLocal);
    logger::Info("checking loop stopped due to fatal error: ", "error", notReady);
  }
  if (notReady.Is(ErrLocal)) return util::Fail(notReady);
  // A loop that could not start otherwise counts every host as unreachable.

  std::vector<int> values;
  for (const auto& host : hosts) {
    util::Error err = notReady;
    if (!err) err = prober->Probe(util::JoinHostPort(HostForProbe(host), port), budget);
    // Out of descriptors or memory here: the outcome says nothing about the
    // hosts, so none is recorded.
    if (err.Is(ErrLocal)) return util::Fail(err);
    if (err) logger::Debug("host is not reachable", "host", host, "port", port, "error", err);
    values.push_back(err ? 1 : 0);
  }
  bool all = true;
  for (std::size_t k = 0; k < hosts.size(); ++k) {
    // Cannot fail: the gauge has exactly these two labels.
    util::Ignore(gauge.Set({hosts[k], std::string(port)}, values[k]));
    all = all && values[k] == 0;
  }
  return all;
}

util::Expected<bool> CheckTCPConnection(std::string_view metricsHost,
                                        std::string_view puppetServerHost) {
  const std::vector<std::string> hosts = {APIHost(), std::string(metricsHost),
                                          std::string(puppetServerHost)};
  auto ok = probeHosts(hosts, kProbePort, kProbeBudget, connectivity().gauge);
  if (!ok) return ok;

  const char* skip = std::getenv("VELMORA_SKIP_CONNECTIVITY_METRICS");
  if (skip == nullptr || *skip == '\0') {
    if (auto err = metrics::WriteMetricsFile(connectivity().registry, kMetricsFile)) {
      logger::Warn("failed to write connectivity metrics", "error", err);
    }
  }
  return ok;
}

}  // namespace checkconnectivity

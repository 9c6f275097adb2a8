// Reachability of the hosts an agent run needs: a TCP handshake with each on
// port 443, recorded as the gauge "runPuppet_connectivity" (1 = unreachable)
// in the node exporter's textfile "/var/lib/node_exporter/velmora_domains_reachable.prom".
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metrics.h"
#include "checkconnectivity/prober.h"
#include "util/error.h"

namespace checkconnectivity {

inline constexpr const char* kMetricsFile = "/var/lib/node_exporter/velmora_domains_reachable.prom";
inline constexpr const char* kProbePort = "443";
inline constexpr std::chrono::seconds kProbeBudget{5};

// Probes the production management API host, then `metricsHost`, then
// `puppetServerHost` on port 443 (each within 5 seconds, none skipped after
// a failure), sets their gauges and, unless VELMORA_SKIP_CONNECTIVITY_METRICS
// is non-empty, writes the metrics file (a write failure is only logged).
// True when all three handshakes succeeded. An error (wrapping ErrLocal)
// when this host could not probe at all for want of descriptors, memory or
// threads: then no gauge is set and no file written, since the outcome says
// nothing about the hosts.
util::Expected<bool> CheckTCPConnection(std::string_view metricsHost,
                                        std::string_view puppetServerHost);

// The host part to dial for a host as configured: a trailing ":<digits>"
// port is dropped ("puppet:8140" -> "puppet") when a plausible host remains,
// brackets come off IPv6 literals ("[::1]:8140" -> "::1"), and a bare IPv6
// literal ("::1", "fe80::1") is left whole.
std::string HostForProbe(std::string_view host);

// The production management API host (from the build-time API base URL).
std::string APIHost();

// The process-wide registry holding only the connectivity gauge, and that
// gauge ("runPuppet_connectivity", labels host and port).
metrics::Registry& ConnectivityRegistry();
metrics::GaugeVec& ConnectivityGauge();

// Probes each host on `port` in order with its own budget, sets the gauge
// series (host as given, port) to 0 on success and 1 on failure.
// True when every probe succeeded; a local failure (ErrLocal) stops the
// probes and sets no series. Runs a prober loop for the duration.
util::Expected<bool> probeHosts(const std::vector<std::string>& hosts, std::string_view port,
                                std::chrono::milliseconds budget, metrics::GaugeVec& gauge);

}  // namespace checkconnectivity

// The Puppet server and the customer's URLs as both workflows read them:
// the host of a URL, a server given as URL, host or "host:port", and what
// the records and the agent's options make of it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "api/velmora.h"
#include "config/config.h"

namespace app {

// The host of a URL with an authority ("https://h:8140/x" -> "h"); empty for
// anything else, including a bare host name or "host:port".
std::string extractHostname(std::string_view url);

// The port the agent uses when none is given.
inline constexpr const char* kAgentDefaultPort = "8140";

// A Puppet server as an operator or the customer settings give it: a URL, a
// host name, "host:port", or an IPv6 literal bare, in brackets or in
// brackets with a port. The agent takes the host and the port apart.
struct puppetServerAddress {
  std::string host;  // IPv6 literals without brackets
  std::string port;  // digits, or empty when none was given
};
puppetServerAddress splitPuppetServer(std::string_view value);

// The server as records show it: a URL by its host, and ":port" for a port
// other than the default ("https://pp:8141/x" -> "pp:8141", "https://pp:8140"
// -> "pp"); anything else as given.
std::string puppetServerForRecord(std::string_view value);

// The agent's options for the server: " --server HOST", then
// " --serverport PORT" for a port other than the default.
std::string puppetServerOptions(std::string_view value);

// (metrics host, Puppet server host), never empty.
std::pair<std::string, std::string> resolveCustomerURLs(api::VelmoraClient& client,
                                                        const config::Config& cfg);

}  // namespace app

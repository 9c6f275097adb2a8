// Runs a command line and streams its output, line by line, to the remote
// log collector. Streaming is best effort: the command's own result is what
// counts.
//
//   halvet::Halvet h = halvet::NewHalvet(*client);
//   util::Error err = h.RemoteLogVelmora({"puppet", "agent", "-t"}, certname);
#pragma once

#include <string>
#include <vector>

#include "api/velmora.h"
#include "util/error.h"

namespace halvet {

class Halvet {
 public:
  // Streams to `address` (host:port). NewHalvet picks the collector's
  // address; this form is for callers that already know it.
  Halvet(api::VelmoraClient& client, std::string address);

  // Runs the words joined by spaces under "/bin/bash -c" and streams every
  // line of its standard output and error. Succeeds when the command exits
  // with 0, or when an agent run (agent::IsAgentRun) exits with a code that
  // agent::Succeeded accepts. Every failure of the run is
  // reported to the API as an install-script failure and returned.
  util::Error RemoteLogVelmora(const std::vector<std::string>& command,
                               const std::string& certname);

  // The collector's host:port.
  const std::string& Address() const { return velmoraAPIURL_; }

 private:
  std::string velmoraAPIURL_;
  api::VelmoraClient* velmoraAPI_;
};

// The collector lives on port 443 of the management API's host (production,
// or beta when VELMORA_ENV is "1").
Halvet NewHalvet(api::VelmoraClient& client);

}  // namespace halvet

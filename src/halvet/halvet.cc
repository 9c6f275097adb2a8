#include "halvet/halvet.h"

#include <cstdlib>
#include <string>

#include "api/velmora.h"

namespace halvet {

// Placeholder until streaming lands: runs the command through bash with no
// log stream.
Halvet::Halvet(api::VelmoraClient& client, std::string address)
    : velmoraAPIURL_(std::move(address)), velmoraAPI_(&client) {}

util::Error Halvet::RemoteLogVelmora(const std::vector<std::string>& command,
                                     const std::string& certname) {
  std::string line;
  for (const auto& w : command) {
    if (!line.empty()) line += ' ';
    line += w;
  }
  (void)certname;
  return util::Error("remote logging not built yet: " + line);
}

Halvet NewHalvet(api::VelmoraClient& client) {
  std::string url = api::GetVelmoraURL();
  auto start = url.find("://");
  std::string host = start == std::string::npos ? url : url.substr(start + 3);
  host = host.substr(0, host.find_first_of("/:"));
  return Halvet(client, host + ":443");
}

}  // namespace halvet

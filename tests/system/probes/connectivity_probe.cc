// connectivity_probe METRICS_HOST PUPPET_SERVER_HOST
//   Runs CheckTCPConnection once, prints "reachable" or "unreachable" and
//   exits 0 or 1 accordingly, or "not probed: <error>" and 3 when this host
//   could not probe; DEBUG=1 turns on debug records.
// connectivity_probe --api-host
//   Prints the management API host that is always probed first.
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "checkconnectivity/checkconnectivity.h"
#include "logger/logger.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--api-host") == 0) {
    std::cout << checkconnectivity::APIHost() << "\n";
    return 0;
  }
  if (argc != 3) {
    std::cerr << "usage: connectivity_probe METRICS_HOST PUPPET_SERVER_HOST | --api-host\n";
    return 2;
  }
  const char* debug = std::getenv("DEBUG");
  logger::InitLogger(nullptr, debug != nullptr && *debug != '\0');
  auto ok = checkconnectivity::CheckTCPConnection(argv[1], argv[2]);
  if (!ok) {
    std::cout << "not probed: " << ok.error().Text() << "\n";
    return 3;
  }
  std::cout << (*ok ? "reachable" : "unreachable") << "\n";
  return *ok ? 0 : 1;
}

// halvet_probe: runs one command through the remote-logged execution and
// prints the result, for trying it against a real or stand-in collector.
//
//   halvet_probe [--debug] [--notify] --certname NAME WORD...
//
// The words are joined into one command line as the agent control service
// does. Prints "RESULT " on success (exit 0) or "FAILED <error text>"
// (exit 1) after the run's own log records.
#include <cstdio>
#include <string>
#include <vector>

#include "api/velmora.h"
#include "halvet/halvet.h"
#include "logger/logger.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool debug = false, notify = false;
  std::string certname;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "--debug") {
      debug = true;
    } else if (args[i] == "--notify") {
      notify = true;
    } else if (args[i] == "--certname" && i + 1 < args.size()) {
      certname = args[++i];
    } else {
      break;
    }
  }
  std::vector<std::string> words(args.begin() + static_cast<long>(i), args.end());
  if (certname.empty() || words.empty()) {
    std::fprintf(stderr, "usage: halvet_probe [--debug] [--notify] --certname NAME WORD...\n");
    return 2;
  }
  logger::InitLogger(nullptr, debug);
  auto client = api::NewVelmoraClient(api::GetVelmoraURL(), notify, certname);
  halvet::Halvet h = halvet::NewHalvet(*client);
  util::Error err = h.RemoteLogVelmora(words, certname);
  std::fflush(stdout);
  if (err) {
    std::printf("FAILED %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("RESULT \n");
  return 0;
}

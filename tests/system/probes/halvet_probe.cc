// halvet_probe: runs one command through the remote-logged execution and
// prints the result, for trying it against a real or stand-in collector.
//
//   halvet_probe [--debug] [--notify] --certname NAME WORD...
//
// The words are joined into one command line as the agent control service
// does. Prints "RESULT " on success (exit 0) or "FAILED <error text>"
// (exit 1) after the run's own log records.
#include <cstdio>

#include "api/velmora.h"
#include "halvet/halvet.h"
#include "logger/logger.h"
#include "probe_client.h"

int main(int argc, char** argv) {
  probe::ClientArgs args = probe::ParseClientArgs(argc, argv);
  if (args.certname.empty() || args.words.empty()) {
    std::fprintf(stderr, "usage: halvet_probe [--debug] [--notify] --certname NAME WORD...\n");
    return 2;
  }
  logger::InitLogger(nullptr, args.debug);
  auto client = api::NewVelmoraClient(api::GetVelmoraURL(), args.notify, args.certname);
  halvet::Halvet h = halvet::NewHalvet(*client);
  return probe::Finish(h.RemoteLogVelmora(args.words, args.certname));
}

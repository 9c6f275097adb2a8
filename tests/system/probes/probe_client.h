// What the probes of the API client share: the client's options before an
// operation's own words, and the line that ends a run.
//
//   PROBE [--debug] [--notify] [--certname NAME] WORD...
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "util/error.h"

namespace probe {

struct ClientArgs {
  bool debug = false;
  bool notify = false;
  std::string certname;
  std::vector<std::string> words;  // from the first word that is no option
};

inline ClientArgs ParseClientArgs(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ClientArgs out;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "--debug") {
      out.debug = true;
    } else if (args[i] == "--notify") {
      out.notify = true;
    } else if (args[i] == "--certname" && i + 1 < args.size()) {
      out.certname = args[++i];
    } else {
      break;
    }
  }
  out.words.assign(args.begin() + static_cast<long>(i), args.end());
  return out;
}

// "RESULT <value>" (exit 0) or "FAILED <error text>" (exit 1), after
// whatever the client wrote itself.
inline int Finish(const util::Error& err, const std::string& result = "") {
  std::fflush(stdout);
  if (err) {
    std::printf("FAILED %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("RESULT %s\n", result.c_str());
  return 0;
}

}  // namespace probe

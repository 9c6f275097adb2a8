// The two workflows behind the commands.
#pragma once

#include <string>

#include "config/config.h"
#include "util/error.h"

namespace app {

struct RunOpenvoxOptions {
  std::string Environment;
  std::string Tags;
  bool Enforce = false;
  bool Apply = false;
  std::string EnvironmentPath;
  std::string HieraConfig;
};

// Runs the agent once. Returns an error only for failures that must end the
// process with status 1.
util::Error RunOpenvox(const config::Config& cfg, const RunOpenvoxOptions& opts);

// Updates the operating system inside an open service window.
util::Error SystemUpdate(config::Config cfg);

}  // namespace app

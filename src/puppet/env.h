// The agent's environment file, loaded into the process environment before a
// run so that the run and every child see its variables.
#pragma once

#include "util/error.h"

namespace puppet {

inline constexpr const char* kEnvFile = "/etc/default/run_puppet";

// Sets the file's variables that are not already present. A missing file is
// fine; an unreadable or malformed one is an error and sets nothing.
util::Error LoadPuppetEnv();

}  // namespace puppet

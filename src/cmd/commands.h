// The tarnwick-cli command tree and the process main.
#pragma once

#include <memory>

#include "cli/cli.h"

namespace cmd {

inline constexpr const char* kExampleCertname = "web01.acme";

// Builds the tree and binds every configuration key to its flag and
// environment variables.
std::unique_ptr<cli::Command> NewRootCommand();

// Parses the command line, runs the command and returns the exit status.
int Main(int argc, char** argv);

}  // namespace cmd

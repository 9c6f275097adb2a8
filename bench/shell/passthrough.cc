// shell_passthrough COMMAND: runs COMMAND with Runner::Run, so its output
// goes through this process to our standard output. Exits with the child's
// exit code, or 1 when the runner reports another failure.
#include <cstdio>

#include "shell/runner.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: shell_passthrough COMMAND\n");
    return 2;
  }
  shell::Result r = shell::NewRunner()->Run(argv[1]);
  if (r.Err) std::fprintf(stderr, "shell_passthrough: %s\n", r.Err.Text().c_str());
  if (r.ExitCode() != 0) return static_cast<int>(r.ExitCode());
  return r.Err ? 1 : 0;
}

// Starting one program with its output on descriptors of the caller's
// choosing, and its end as data. The runner is built on these; callers that
// need the output split (standard output and error apart) use them directly.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace shell {

// Starts `path` with `argv` (argv[0] included): standard input from
// /dev/null, standard output on `stdoutFd`, standard error on `stderrFd`, no
// other descriptor of ours, default signal handling and an empty signal
// mask, this process's environment and directory. Errors read
// "fork/exec PATH: reason".
util::Expected<pid_t> Spawn(const std::string& path, const std::vector<std::string>& argv,
                            int stdoutFd, int stderrFd);

struct Exit {
  // "exit status N", "signal: NAME", or no error for status 0.
  util::Error Err;
  // The exit status (0-255); -1 when the child was ended by a signal or
  // could not be waited for.
  std::int64_t Code = -1;
};

// Waits for the child to end.
Exit Wait(pid_t pid);

}  // namespace shell

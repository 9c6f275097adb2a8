// Starting one program with its output on descriptors of the caller's
// choosing, and its end as data. The runner is built on these; callers that
// need the output split (standard output and error apart) use them directly.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/fd.h"

namespace shell {

// A pipe for a child's output: both ends close-on-exec and clear of
// descriptors 0, 1 and 2 (so that a program started with one of them closed
// cannot have the child's redirections overwrite each other). The read end
// is enlarged where the kernel allows, so a child writing a lot wakes its
// reader less often.
struct Pipe {
  util::Fd Read;
  util::Fd Write;
};
util::Expected<Pipe> MakePipe();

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

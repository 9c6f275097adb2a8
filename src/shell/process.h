// Starting one program with its output on descriptors of the caller's
// choosing, and its end as data. The runner is built on these; callers that
// need the output split (standard output and error apart) use them directly.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "shell/exitstatus.h"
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

// How Spawn starts the child: posix_spawn where the C library can close the
// other descriptors in the child (glibc 2.34 on), else fork and exec with
// the same effects. Tests ask for ForkExec to check it on any C library.
enum class SpawnWith { Default, ForkExec };

// Starts `path` with `argv` (argv[0] included): standard input from
// /dev/null, standard output on `stdoutFd`, standard error on `stderrFd`, no
// other descriptor of ours, default signal handling and an empty signal
// mask, this process's environment and directory. Errors read
// "fork/exec PATH: reason". Until Wait has reaped it, the child is one of
// the running children that StopChildren reaches.
util::Expected<pid_t> Spawn(const std::string& path, const std::vector<std::string>& argv,
                            int stdoutFd, int stderrFd, SpawnWith with = SpawnWith::Default);

// Waits for the child to end: its exit status or signal, or NotRun with the
// wait's failure.
ExitStatus Wait(pid_t pid);

// Whether the child has ended, without reaping it: the pid stays ours until
// Wait. For watching a child when no pidfd can be had.
bool Ended(pid_t pid);

// Passes `sig` on to every running child (see Spawn), waits up to `grace`
// for them to end, then kills those still running and waits for them a
// little longer. For a process that is ending on `sig`, so that no child
// outlives it unasked. Safe to call from any thread. From then on nothing
// is started (Spawn fails), and a runner call whose child it stopped never
// returns: what that child reports is our own doing, and the process is
// about to end.
void StopChildren(int sig, std::chrono::milliseconds grace);

// Whether StopChildren has been called.
bool Stopping();

}  // namespace shell

// Files that must never be seen half-written (the node exporter may read
// them at any moment): written under a fresh name beside their place, then
// renamed over it in one step.
//
//   auto tmp = util::TemporaryFile::Create(path);
//   if (!tmp) return tmp.error();
//   util::WriteAll(tmp->Fd(), text);  ...
//   return tmp->Commit(0644);
#pragma once

#include <sys/types.h>

#include <string>

#include "util/error.h"

namespace util {

class TemporaryFile {
 public:
  // Creates "<target>XXXXXX" (mkostemps: a fresh name, never an existing
  // entry or a planted link) in the target's directory, mode 0600. Errors
  // name the target: "open TARGET: reason".
  static Expected<TemporaryFile> Create(const std::string& target);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  // Removes the file unless it was committed.
  ~TemporaryFile();

  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }

  // Syncs the data, sets `mode` (whatever the umask), closes the file and
  // renames it over the target. On failure the file is removed and the
  // target left as it was; errors name the target ("write TARGET: reason"
  // and the like, `op` saying what failed when it was the caller's write).
  Error Commit(mode_t mode);

  // Removes the file and returns an error naming the target, for a failed
  // write of the caller's: Fail("write", errno).
  Error Fail(const char* op, int errnum);

 private:
  TemporaryFile(std::string target, std::string path, int fd)
      : target_(std::move(target)), path_(std::move(path)), fd_(fd) {}
  void discard();

  std::string target_;
  std::string path_;
  int fd_ = -1;
};

// Removes every temporary file that still exists, and from then on refuses
// to create new ones: for a process ending on a signal, which must leave no
// half-written file behind. Safe to call from any thread.
void RemoveTemporaryFiles();

}  // namespace util

// An atomic replace of a file that must never be seen half-written (the node
// exporter may read it at any moment): written under a fresh name beside its
// place, synced, then renamed over it in one step.
//
//   auto tmp = util::AtomicFile::Create(path);
//   if (!tmp) return tmp.error();
//   util::WriteAll(tmp->Fd(), text);  ...
//   return tmp->Commit(0644);
#pragma once

#include <sys/types.h>

#include <string>

#include "util/error.h"
#include "util/fd.h"

namespace util {

class AtomicFile {
 public:
  // Creates "<target>XXXXXX" (mkostemps: a fresh name, never an existing
  // entry or a planted link) in the target's directory, mode 0600. Errors
  // name the target: "open TARGET: reason".
  static Expected<AtomicFile> Create(const std::string& target);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  // Removes the file unless it was committed.
  ~AtomicFile();

  int Fd() const { return fd_.get(); }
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
  AtomicFile(std::string target, std::string path, util::Fd fd)
      : target_(std::move(target)), path_(std::move(path)), fd_(std::move(fd)) {}
  void discard();

  std::string target_;
  std::string path_;
  util::Fd fd_;
};

// Removes every AtomicFile's temporary that still exists, and from then on
// refuses to create new ones: for a process ending on a signal, which must
// leave no half-written file behind. Safe to call from any thread.
void RemoveTemporaryFiles();

}  // namespace util

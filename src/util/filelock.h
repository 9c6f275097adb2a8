// Advisory whole-file locks (flock): held through an open file description,
// so the kernel lets go when the holder closes it or dies, however it dies.
// A program killed with SIGKILL never leaves a lock behind.
//
//   auto lock = util::FileLock::Try("/run/x.lock", util::FileLock::Exclusive, true);
//   if (!lock && lock.error().Is(util::ErrLocked)) ...  // someone else holds it
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/fd.h"

namespace util {

// Wrapped by FileLock::Try when another open file holds a conflicting lock.
extern const Error ErrLocked;

class FileLock {
 public:
  enum Mode { Shared, Exclusive };

  FileLock() = default;
  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&&) = default;

  // Opens `path` (created with mode 0644 when `create`, never through a
  // symbolic link; close-on-exec, so no child inherits the lock) and takes
  // the lock without waiting. Errors: ErrLocked ("lock PATH: ..."), the
  // open's (ErrNotExist wrapped when the file is missing), or the lock's.
  static Expected<FileLock> Try(const std::string& path, Mode mode, bool create);

  // Replaces the file's content with `text` (the holder's own note, such
  // as its pid). Returns 0 or the errno of the failure.
  int Write(std::string_view text);

  bool Held() const { return fd_.valid(); }
  // Lets go now; the destructor does the same.
  void Release() { fd_.reset(); }

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace util

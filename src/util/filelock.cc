/*
 * Try opens the file first and locks the descriptor it got, which then lives in the FileLock.
 * Write goes through that same descriptor, so it needs a lock taken with `create`: the other open
 * is read-only.
 */
#include "util/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "util/file.h"
#include "util/syserr.h"

namespace util {

const Error ErrLocked("locked by another process");

Expected<FileLock> FileLock::Try(const std::string& path, Mode mode, bool create) {
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (create ? O_RDWR | O_CREAT : O_RDONLY);
  Fd fd(::open(path.c_str(), flags, 0644));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      return Fail(Error::WithCause("open " + path + ": " + ErrNotExist.Text(), ErrNotExist));
    }
    return Fail(SysError("open", path, errno));
  }
  int op = (mode == Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (::flock(fd.get(), op) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return Fail(Error::WithCause("lock " + path + ": " + ErrLocked.Text(), ErrLocked));
    }
    return Fail(SysError("lock", path, errno));
  }
  return FileLock(std::move(fd));
}

int FileLock::Write(std::string_view text) {
  if (::ftruncate(fd_.get(), 0) != 0) return errno;
  // Truncating does not move the offset: after "4242\n" it stays at 5, and a second note would
  // follow five zero bytes.
  if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return errno;
  return WriteAll(fd_.get(), text);
}

}  // namespace util

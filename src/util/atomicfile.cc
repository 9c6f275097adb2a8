#include "util/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "util/syserr.h"

namespace util {

namespace {

// The files that exist now. A file is renamed or removed only with the lock
// held, so RemoveTemporaryFiles never races with a commit.
struct registry {
  std::mutex mu;
  std::set<std::string> paths;
  bool closed = false;
};

registry& files() {
  static registry* r = new registry;  // used until the process ends
  return *r;
}

}  // namespace

Expected<AtomicFile> AtomicFile::Create(const std::string& target) {
  std::string path = target + "XXXXXX";
  std::lock_guard lock(files().mu);
  if (files().closed) return util::Fail(SysError("open", target, ECANCELED));
  int fd = ::mkostemps(path.data(), 0, O_CLOEXEC);
  if (fd < 0) return util::Fail(SysError("open", target, errno));
  files().paths.insert(path);
  return AtomicFile(target, std::move(path), util::Fd(fd));
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)), path_(std::move(other.path_)), fd_(std::move(other.fd_)) {
  other.path_.clear();
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  fd_.reset();
  if (path_.empty()) return;
  std::lock_guard lock(files().mu);
  if (files().paths.erase(path_)) ::unlink(path_.c_str());
  path_.clear();
}

Error AtomicFile::Fail(const char* op, int errnum) {
  discard();
  return SysError(op, target_, errnum);
}

Error AtomicFile::Commit(mode_t mode) {
  // The data must be on disk before the new name appears.
  if (::fsync(fd_.get()) != 0) return Fail("sync", errno);
  if (::fchmod(fd_.get(), mode) != 0) return Fail("chmod", errno);
  // Closed here rather than by Fd: a failed close may be a lost write.
  if (::close(fd_.release()) != 0) return Fail("close", errno);
  std::lock_guard lock(files().mu);
  if (!files().paths.erase(path_)) {
    path_.clear();
    return SysError("rename", target_, ECANCELED);  // already removed: the process is ending
  }
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    int err = errno;
    ::unlink(path_.c_str());
    path_.clear();
    return SysError("rename", target_, err);
  }
  path_.clear();
  return Error();
}

void RemoveTemporaryFiles() {
  std::lock_guard lock(files().mu);
  files().closed = true;
  for (const std::string& path : files().paths) ::unlink(path.c_str());
  files().paths.clear();
}

}  // namespace util

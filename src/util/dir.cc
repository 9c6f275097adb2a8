#include "util/dir.h"

#include <sys/types.h>

#include <cerrno>
#include <cstring>

#include "util/syserr.h"

// A 32-bit build without large-file support would fail the read of a
// directory with 64-bit inode numbers or offsets.
static_assert(sizeof(ino_t) == 8 && sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace util {

DirReader::DirReader(std::string path)
    : path_(std::move(path)), dir_(::opendir(path_.c_str()), ::closedir) {
  if (!dir_) {
    errno_ = errno;
    err_ = SysError("open", path_, errno_);
  }
}

const dirent* DirReader::Next() {
  if (!dir_ || err_) return nullptr;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir_.get());
    if (e == nullptr) {
      if (errno != 0) {
        errno_ = errno;
        err_ = SysError("readdir", path_, errno_);
      }
      return nullptr;
    }
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) return e;
  }
}

}  // namespace util

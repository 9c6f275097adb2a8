#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "util/fd.h"
#include "util/syserr.h"

namespace util {

const Error ErrNotExist("no such file or directory");

Expected<std::string> ReadFile(const std::string& path, std::size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT) return Fail(Error::WithCause("open " + path + ": " + ErrNotExist.Text(), ErrNotExist));
    return Fail(SysError("open", path, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error("read " + path + ": not a regular file"));
  auto tooLarge = [&] {
    return Fail(Error("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes"));
  };
  // Files under /proc report size 0: the size is only a hint.
  if (static_cast<std::size_t>(st.st_size) > maxBytes) return tooLarge();
  try {
    // Read straight into the result (no copy on the stack, and for a regular
    // file no reallocation): callers wipe key material they are done with.
    std::string data;
    data.reserve(static_cast<std::size_t>(st.st_size) + 1);
    for (;;) {
      std::size_t used = data.size();
      std::size_t room = std::max<std::size_t>(data.capacity() - used, 16384);
      data.resize(used + room);
      ssize_t n = ::read(fd.get(), data.data() + used, room);
      data.resize(used + static_cast<std::size_t>(n > 0 ? n : 0));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("read", path, errno));
      }
      if (n == 0) return data;
      if (data.size() > maxBytes) return tooLarge();
    }
  } catch (const std::bad_alloc&) {
    return Fail(SysError("read", path, ENOMEM));
  }
}

}  // namespace util

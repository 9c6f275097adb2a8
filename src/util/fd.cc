/*
 * Loops over write, trimming the accepted bytes off the view until it is empty.
 */
#include "util/fd.h"

#include <poll.h>

#include <cerrno>

namespace util {

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // The poll result is ignored: the next write shows whether to go on.
        struct pollfd pfd {fd, POLLOUT, 0};
        ::poll(&pfd, 1, -1);
        continue;
      }
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace util

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "cmd/commands.h"
#include "logger/logger.h"

int main(int argc, char** argv) {
  // Standard descriptors closed by whoever started us would be handed out to
  // the first files and pipes we open, and output meant for them would land
  // there. They are kept taken by /dev/null opened for reading only, so that
  // a write to a closed standard output still fails as it should.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) ::open("/dev/null", O_RDONLY);
  }
  try {
    return cmd::Main(argc, argv);
  } catch (const std::bad_alloc&) {
    // Out of memory ends the run with status 1 and a record, never an abort.
    try {
      logger::Error("out of memory");
    } catch (const std::bad_alloc&) {
      static constexpr char kLine[] = "out of memory\n";
      (void)::write(STDERR_FILENO, kLine, sizeof kLine - 1);
    }
    return 1;
  }
}

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "cmd/commands.h"
#include "logger/logger.h"
#include "util/fd.h"

#if TARNWICK_STATIC
#include <nss.h>
#include <openssl/crypto.h>

#include <cstdio>

namespace {

// A statically linked C library cannot use the host's name-service modules
// (they are built for the host's own C library and crash this process when
// loaded), yet nsswitch.conf names them on most distributions (myhostname,
// resolve, sss, systemd). Names come from /etc/hosts and DNS, users and
// groups from /etc/passwd and /etc/group, through the modules built in;
// later changes of nsswitch.conf are not read.
//
// OpenSSL's configuration file is left alone as well: its place was fixed
// on the build machine, and another distribution's file may ask for
// engines or providers that a static executable cannot load.
void UseBuiltInLookups() {
  static constexpr const char* kServices[][2] = {
      {"hosts", "files dns"}, {"passwd", "files"}, {"group", "files"}};
  for (const auto& [db, services] : kServices) {
    if (__nss_configure_lookup(db, services) != 0) {
      std::fprintf(stderr, "tarnwick-cli: cannot restrict %s lookups to \"%s\"\n", db, services);
    }
  }
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
    std::fprintf(stderr, "tarnwick-cli: cannot initialise OpenSSL\n");
  }
}

}  // namespace
#endif

int main(int argc, char** argv) {
  // Standard descriptors closed by whoever started us would be handed out to
  // the first files and pipes we open, and output meant for them would land
  // there. They are kept taken by /dev/null opened for reading only, so that
  // a write to a closed standard output still fails as it should.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) ::open("/dev/null", O_RDONLY);
  }
#if TARNWICK_STATIC
  UseBuiltInLookups();
#endif
  try {
    return cmd::Main(argc, argv);
  } catch (const std::bad_alloc&) {
    // Out of memory ends the run with status 1 and a record, never an abort.
    try {
      logger::Error("out of memory");
    } catch (const std::bad_alloc&) {
      // Nothing allocated on the way; a standard error that takes nothing
      // leaves only the exit status to tell.
      util::WriteAll(STDERR_FILENO, "out of memory\n");
    }
    return 1;
  }
}

/*
 * Lets a command go on only when the account behind the real user id is named root, telling a
 * failed lookup apart from another user.
 */
#include "system/user.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "util/quote.h"
#include "util/syserr.h"

namespace sys {

namespace {

util::Expected<std::string> currentUserName() {
  const uid_t uid = getuid();
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  // ERANGE means the buffer was too small. It doubles until it reaches 1 MiB; after that the error
  // is reported.
  while ((rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) {
    return util::Fail(util::SysError("look up user id " + std::to_string(uid), rc));
  }
  // A lookup that succeeds without a match returns 0 and leaves found null.
  if (found == nullptr) return util::Fail("unknown user id " + std::to_string(uid));
  // pw_name points into buf, so it is copied before buf goes away.
  return std::string(pw.pw_name);
}

}  // namespace

util::Error RequireRootUser() {
  auto name = currentUserName();
  if (!name) return util::Error::Wrap("could not determine the current user: %w", name.error());
  if (*name == "root") return {};
  return util::Error::WithCause(ErrNotRoot.Text() + ", current user is " + util::Quote(*name),
                                ErrNotRoot);
}

}  // namespace sys

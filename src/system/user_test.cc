/*
 * Tests the root check under different user ids. Switching the user cannot be undone for the test
 * process, so CheckAs forks, switches in the child and sends the outcome back through a pipe.
 * Cases that need root are skipped or run directly when the process lacks it.
 */
#include "system/user.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace sys {
namespace {

struct ChildOutcome {
  bool notRoot = false;
  std::string text;
};

// Runs the root check in a child process that has switched to `uid`, so that
// this process keeps its own identity.
ChildOutcome CheckAs(uid_t uid, gid_t gid) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The group goes first, because after setuid the process may no longer change it.
    if (setgid(gid) != 0 || setuid(uid) != 0) _exit(3);
    util::Error err = RequireRootUser();
    // The first byte says whether the error is ErrNotRoot and the rest is its text, so even an
    // empty text sends one byte.
    const std::string line = std::string(err.Is(ErrNotRoot) ? "1" : "0") + err.Text();
    (void)!write(fds[1], line.data(), line.size());
    _exit(0);
  }
  // The parent must drop its write end, or read would never report the end of the data.
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  if (out.empty()) return {};
  return ChildOutcome{out[0] == '1', out.substr(1)};
}

TEST(RequireRootUser, NonRootAccountIsRefused) {
  if (geteuid() != 0) {
    // Already unprivileged: check this process directly.
    util::Error err = RequireRootUser();
    EXPECT_TRUE(err.Is(ErrNotRoot)) << err.Text();
    return;
  }
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr) << "no nobody account in the user database";
  const ChildOutcome got = CheckAs(nobody->pw_uid, nobody->pw_gid);
  EXPECT_TRUE(got.notRoot);
  EXPECT_EQ(got.text, "this command needs to be run as the root user, current user is \"nobody\"");
}

TEST(RequireRootUser, UnknownUserIdCannotBeDetermined) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  // An id that no account has.
  uid_t uid = 3999999;
  while (getpwuid(uid) != nullptr) ++uid;
  // The id serves as the group too, which needs no group entry.
  const ChildOutcome got = CheckAs(uid, uid);
  EXPECT_FALSE(got.notRoot);
  EXPECT_EQ(got.text, "could not determine the current user: unknown user id " + std::to_string(uid));
}

TEST(RequireRootUser, RootPasses) {
  if (getuid() != 0) GTEST_SKIP() << "not running as root";
  const passwd* pw = getpwuid(0);
  if (pw == nullptr || std::strcmp(pw->pw_name, "root") != 0) GTEST_SKIP() << "uid 0 is not named root here";
  // An error converts to true when it holds a failure, so false means success.
  EXPECT_FALSE(RequireRootUser());
}

}  // namespace
}  // namespace sys

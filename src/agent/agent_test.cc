#include "agent/agent.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>

#include "util/scoped_env.h"

namespace agent {
namespace {

using sys::Family;
using util::testing::ScopedEnv;

// Only 4 depends on the distribution: Turris OS's agent reports a run with
// failed resources so.
TEST(SucceededTest, DetailedExitCodesPerFamily) {
  for (Family family : {Family::None, Family::Debian, Family::RedHat, Family::Suse,
                        Family::Turris}) {
    SCOPED_TRACE(static_cast<int>(family));
    for (std::int64_t code : {0, 2, 6}) EXPECT_TRUE(Succeeded(code, family)) << code;
    for (std::int64_t code : {1, 3, 5, 7, -1}) EXPECT_FALSE(Succeeded(code, family)) << code;
    EXPECT_EQ(Succeeded(4, family), family == Family::Turris);
  }
}

TEST(SucceededTest, AsksThisMachinesDistribution) {
  struct Case {
    std::optional<std::string> id;
    bool fourSucceeds;
  };
  for (const Case& c : {Case{"turrisos", true}, Case{"TurrisOS", false}, Case{"debian", false},
                        Case{std::nullopt, false}}) {
    SCOPED_TRACE(c.id.value_or("(unset)"));
    ScopedEnv id("ID", c.id);
    EXPECT_EQ(Succeeded(4), c.fourSucceeds);
    EXPECT_TRUE(Succeeded(6));
    EXPECT_FALSE(Succeeded(1));
  }
}

// A run counts by how it ended: only an exit with an accepted code, never a
// signal or a run that did not start, whatever number those map to.
TEST(SucceededTest, ByHowTheRunEnded) {
  ScopedEnv id("ID", "debian");
  struct Case {
    const char* name;
    shell::ExitStatus end;
    bool succeeded;
    std::optional<std::int64_t> reported;
  };
  const Case cases[] = {
      {"exit 0", shell::ExitStatus::Exited(0), true, 0},
      {"exit 2", shell::ExitStatus::Exited(2), true, 2},
      {"exit 6", shell::ExitStatus::Exited(6), true, 6},
      {"exit 1", shell::ExitStatus::Exited(1), false, 1},
      {"exit 4", shell::ExitStatus::Exited(4), false, 4},
      {"killed", shell::ExitStatus::Signalled(SIGKILL), false, -1},
      {"not started", shell::ExitStatus::NotRun(util::Error("fork/exec puppet: no")), false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Succeeded(c.end), c.succeeded);
    EXPECT_EQ(ReportedExit(c.end), c.reported);
  }
}

TEST(IsAgentRunTest, TheWordsTogether) {
  EXPECT_TRUE(IsAgentRun("puppet agent -t --noop"));
  EXPECT_TRUE(IsAgentRun("/opt/puppetlabs/bin/puppet agent --enable"));
  EXPECT_FALSE(IsAgentRun("puppet  agent -t"));
  EXPECT_FALSE(IsAgentRun("puppet apply site.pp"));
}

// What reaches bash -c: an environment with a shell word in it stays one
// argument; an empty one adds nothing.
TEST(CommandTest, ArgumentsQuoted) {
  EXPECT_EQ(UpdateRunCommand("noop", ""), "puppet agent -t --noop --detailed-exitcodes");
  EXPECT_EQ(UpdateRunCommand("no-noop", "a b;c"),
            "puppet agent -t --no-noop --detailed-exitcodes --environment 'a b;c'");
  EXPECT_EQ(RunCommand(true, "prod", ServerOptions("2001:db8::1", "8141"), "a b"),
            "/opt/puppetlabs/bin/puppet agent -t --no-noop --detailed-exitcodes --environment prod "
            "--server 2001:db8::1 --serverport 8141 --tags 'a b'");
  EXPECT_EQ(ApplyCommand(false, "/e p", "master", "", "/e p/master/manifests/site.pp"),
            "/opt/puppetlabs/bin/puppet apply --detailed-exitcodes --environmentpath '/e p' "
            "--environment master --noop '/e p/master/manifests/site.pp'");
  EXPECT_EQ(DisableCommand("system update"), "puppet agent --disable 'system update'");
}

}  // namespace
}  // namespace agent

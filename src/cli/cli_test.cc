#include "cli/cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace cli {
namespace {

TEST(Cli, Levenshtein) {
  EXPECT_EQ(Levenshtein("run-openvox", "run-openvox"), 0u);
  EXPECT_EQ(Levenshtein("run-openvx", "run-openvox"), 1u);
  EXPECT_EQ(Levenshtein("sytem-updat", "system-update"), 2u);
  EXPECT_EQ(Levenshtein("", "abc"), 3u);
}

// A tree like the program's, whose handler records what it was given.
struct Recorder {
  std::unique_ptr<Command> root;
  Flag* name = nullptr;
  Flag* verbose = nullptr;
  Flag* env = nullptr;
  std::vector<std::string> positional;
  int runs = 0;

  Recorder() {
    root = std::make_unique<Command>("prog", "short");
    root->version = "v1";
    name = &root->AddPersistentFlag({"name", 0, FlagType::String, "", "a name"});
    verbose = &root->AddPersistentFlag({"verbose", 0, FlagType::Bool, "false", "more"});
    auto sub = std::make_unique<Command>("sub", "a sub command");
    env = &sub->AddFlag({"environment", 'E', FlagType::String, "", "env"});
    sub->silence_errors = true;
    sub->run = [this](Command&, const std::vector<std::string>& args) {
      positional = args;
      ++runs;
      return util::Error();
    };
    root->AddCommand(std::move(sub));
    AddFrameworkCommands(*root);
  }
};

TEST(Cli, FlagSyntax) {
  struct Case {
    std::vector<std::string> args;
    std::string name, env, err;
    bool verbose;
    std::vector<std::string> positional;
  } cases[] = {
      {{"sub", "--name", "a", "-E", "x", "pos"}, "a", "x", "", false, {"pos"}},
      {{"--name=a", "sub", "-Ey", "--verbose"}, "a", "y", "", true, {}},
      {{"sub", "-E=z", "--verbose=false", "--", "--name", "q"}, "", "z", "", false, {"--name", "q"}},
      {{"sub", "--name="}, "", "", "", false, {}},
      {{"sub", "--verbose=maybe"}, "", "", "invalid argument \"maybe\" for \"--verbose\" flag", false, {}},
      {{"sub", "--nope"}, "", "", "unknown flag: --nope", false, {}},
      {{"sub", "-x"}, "", "", "unknown shorthand flag: 'x' in -x", false, {}},
      {{"sub", "--name"}, "", "", "flag needs an argument: --name", false, {}},
      {{"sub", "-E"}, "", "", "flag needs an argument: 'E' in -E", false, {}},
      // A boolean word after a boolean flag is refused, not read as positional.
      {{"sub", "--verbose", "false"}, "", "", "boolean flag --verbose takes no separate value \"false\"; write --verbose=false", false, {}},
      {{"sub", "--verbose", "1", "pos"}, "", "", "boolean flag --verbose takes no separate value \"1\"; write --verbose=1", false, {}},
      {{"sub", "-h", "T"}, "", "", "boolean flag -h takes no separate value \"T\"; write -h=T", false, {}},
      {{"sub", "--verbose", "yes"}, "", "", "", true, {"yes"}},
      {{"sub", "--verbose=false", "true"}, "", "", "", false, {"true"}},
      {{"sub", "--name", "true"}, "true", "", "", false, {}},
  };
  for (const auto& c : cases) {
    Recorder r;
    Outcome out = Execute(*r.root, c.args);
    std::string what = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    if (!c.err.empty()) {
      EXPECT_EQ(out.err.Text().rfind(c.err, 0), 0u) << what << ": " << out.err.Text();
      EXPECT_EQ(r.runs, 0);
      continue;
    }
    ASSERT_FALSE(out.err) << what << ": " << out.err.Text();
    EXPECT_EQ(r.runs, 1) << what;
    EXPECT_EQ(r.name->Value(), c.name) << what;
    EXPECT_EQ(r.env->Value(), c.env) << what;
    EXPECT_EQ(r.verbose->BoolValue(), c.verbose) << what;
    EXPECT_EQ(r.positional, c.positional) << what;
  }
}

TEST(Cli, UnknownRootFlagTakesTheNextWordAsItsValue) {
  // "--bogus sub": the unknown flag is assumed to take "sub" as its value,
  // so the root itself reports the bad flag.
  Recorder r;
  Outcome out = Execute(*r.root, {"--bogus", "sub"});
  EXPECT_EQ(out.err.Text(), "unknown flag: --bogus");
  EXPECT_EQ(out.command, r.root.get());
  EXPECT_EQ(r.runs, 0);
}

// A hook's failure on a command that is not silenced is shown with the
// usage, unless it is the program's own (ErrNoUsage); the caller gets it
// back either way, and nothing runs after it.
TEST(Cli, HookFailureShowsUsageUnlessNoUsage) {
  struct Case {
    util::Error err;
    std::string printed;
  } cases[] = {
      {util::Error("bad value"), "Error: bad value\n"},
      {util::Error::WithCause("no certname", ErrNoUsage), ""},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.root->persistent_pre_run = [&](Command&, const std::vector<std::string>&) { return c.err; };
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Outcome out = Execute(*r.root, {"help"});
    std::string printedOut = testing::internal::GetCapturedStdout();
    std::string printedErr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.err.Text(), c.err.Text());
    EXPECT_EQ(printedOut, "") << c.err.Text();
    EXPECT_EQ(printedErr.substr(0, c.printed.size()), c.printed) << c.err.Text();
    EXPECT_EQ(printedErr.empty(), c.printed.empty()) << printedErr;
  }
}

TEST(Cli, OddCommandLinesNeverCrash) {
  const std::vector<std::string> tokens = {
      "sub", "help", "completion", "bash", "--name", "-E", "--verbose", "--verbose=x", "-",
      "--", "-h", "-v", "--=", "---", "-E=", "\xff\xfe", "", "=", "--name=\n",
      std::string(10000, 'a'), "-EEE", "--environment"};
  std::mt19937 rng(42);
  for (int i = 0; i < 2000; ++i) {
    std::vector<std::string> args;
    for (int n = rng() % 6; n > 0; --n) args.push_back(tokens[rng() % tokens.size()]);
    // The root help and completion write to the terminal; keep that quiet.
    if (std::find(args.begin(), args.end(), "completion") != args.end()) continue;
    Recorder r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Execute(*r.root, args);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
  }
}

}  // namespace
}  // namespace cli

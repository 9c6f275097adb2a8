/*
 * Checks which source answers a key: the flag, the upper-case variable, a bound variable or the
 * default. Each test sets its environment variables, builds a fresh Binder, declares the key and
 * reads it back through GetString or GetBool. The table tests do this anew for every row, so no
 * binding carries over from one row to the next.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/scoped_env.h"

namespace config {
namespace {

using util::testing::ScopedEnv;

// A C string that may be absent, as ScopedEnv takes it.
std::optional<std::string> Opt(const char* s) {
  // Null has to be caught here, since building a std::string from a null pointer is undefined; ""
  // stays a present but empty value.
  return s ? std::optional<std::string>(s) : std::nullopt;
}

struct Case {
  const char* what;
  std::optional<std::string> flag;  // nullopt: not given
  const char* upper;                // PUPPET-SERVER
  const char* bound;                // PUPPET_SERVER
  std::string want;
};

TEST(Binder, StringPrecedence) {
  const Case cases[] = {
      {"default", std::nullopt, nullptr, nullptr, "dflt"},
      {"bound env", std::nullopt, nullptr, "bound", "bound"},
      {"upper-case key beats bound", std::nullopt, "upper", "bound", "upper"},
      {"flag beats env", "flag", "upper", "bound", "flag"},
      {"empty flag still wins", "", "upper", "bound", ""},
      {"empty env is unset", std::nullopt, "", "", "dflt"},
      {"empty upper falls to bound", std::nullopt, "", "bound", "bound"},
  };
  for (const Case& c : cases) {
    ScopedEnv upper("PUPPET-SERVER", Opt(c.upper));
    ScopedEnv bound("PUPPET_SERVER", Opt(c.bound));
    Binder b;
    b.SetDefault("puppet-server", "dflt");
    auto flag = c.flag;
    b.BindFlag("puppet-server", [flag] { return flag; });
    b.BindEnv("puppet-server", {"PUPPET_SERVER"});
    EXPECT_EQ(b.GetString("puppet-server"), c.want) << c.what;
  }
}

TEST(Binder, BoolParsing) {
  // Spellings must match exactly: "tRuE" and " 1" are false, so nothing is case-folded or trimmed.
  struct {
    const char* env;
    bool want;
  } cases[] = {{"1", true},     {"t", true},      {"T", true},     {"TRUE", true},
               {"true", true},  {"True", true},   {"0", false},    {"false", false},
               {"yes", false},  {"on", false},    {"tRuE", false}, {"", false},
               {" 1", false}};
  for (const auto& c : cases) {
    ScopedEnv env("DEBUG", c.env);
    Binder b;
    b.SetDefault("debug", "false");
    b.BindFlag("debug", [] { return std::nullopt; });
    b.BindEnv("debug", {"DEBUG"});
    EXPECT_EQ(b.GetBool("debug"), c.want) << "DEBUG=" << c.env;
  }
}

TEST(Binder, FlagFalseBeatsEnvTrue) {
  ScopedEnv env("DEBUG", "1");
  Binder b;
  b.SetDefault("debug", "false");
  // A flag counts as given because the optional holds a value, whatever its text says.
  b.BindFlag("debug", [] { return std::optional<std::string>("false"); });
  EXPECT_FALSE(b.GetBool("debug"));
}

TEST(Binder, KeyWithoutFlagUsesEnvironment) {
  // The other command's flags are never parsed; their keys still read the
  // environment.
  ScopedEnv env("NO_REBOOT", "1");
  // With no BindFlag call there is no lookup to run, and calling an empty std::function would
  // throw.
  Binder b;
  b.SetDefault("no-reboot", "false");
  b.BindEnv("no-reboot", {"NO_REBOOT"});
  EXPECT_TRUE(b.GetBool("no-reboot"));
}

}  // namespace
}  // namespace config

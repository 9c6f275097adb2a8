/*
 * Checks the .env parser on strings held in memory, then the loader on real files and the
 * environment of the running process. Parser tests compare the ordered pairs or the full error
 * text, and also feed it random bytes, very large inputs and references that double. Loader tests
 * write a file, load it and look the variables up again. The environment is shared by the whole
 * process, so each loader test depends on the fixture, or on its own cleanup, to leave no variable
 * behind for the next.
 */
#include "util/dotenv.h"
#include "util/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

// Needed to copy the whole environment, since getenv looks up one name at a time. LoadDotEnv
// points it at a new table when it adds variables, so walk it afresh after a load.
extern char** environ;

namespace util {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Reference cases turn on where a name stops. With A=1 and A_=2, "$A_x" reads "A_" up to the
// lowercase x and gives "2x", while "$Ax" gives "1x". In double quotes, "\\$A" first uses up the
// pair of backslashes, leaving one, and the "$" after it is then an ordinary reference: "\1".
TEST(ParseDotEnv, Assignments) {
  struct Case {
    std::string name, in;
    // Pairs in file order with repeated names kept, so "A=1, A=2" must yield both. A map would
    // hide a lost or reordered assignment.
    Pairs want;
  } cases[] = {
      {"empty input", "", {}},
      {"blank lines and comments", "\n  \n# c\n   # indented\n\t\n", {}},
      {"plain", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
      {"no final newline", "A=1", {{"A", "1"}}},
      {"crlf", "A=1\r\nB=\"x\"\r\n# c\r\nC='y'\r\n", {{"A", "1"}, {"B", "x"}, {"C", "y"}}},
      {"lone cr is a blank", "A=1 \r\n", {{"A", "1"}}},
      {"export prefix", "export A=1\n  export\tB = 2\n", {{"A", "1"}, {"B", "2"}}},
      {"export as a name", "export=1\nexport = 2\nexportX=3",
       {{"export", "1"}, {"export", "2"}, {"exportX", "3"}}},
      {"colon separator", "A: 1\nB:2", {{"A", "1"}, {"B", "2"}}},
      {"blanks around name", "  A  =  v  ", {{"A", "v"}}},
      {"name characters", "a.b_C9=1\n9LIVES=2", {{"a.b_C9", "1"}, {"9LIVES", "2"}}},
      {"empty values", "A=\nB=''\nC=\"\"\nD= ", {{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}}},
      {"empty value does not take the next line", "A=\nB=1", {{"A", ""}, {"B", "1"}}},
      {"first separator splits", "A=b=c:d", {{"A", "b=c:d"}}},
      // Unquoted values.
      {"unquoted comment", "A=x #c\nB=x\t# c\nC=x#y\nD=#z\nE= #z",
       {{"A", "x"}, {"B", "x"}, {"C", "x#y"}, {"D", "#z"}, {"E", ""}}},
      {"unquoted inner blanks kept", "A= a  b ", {{"A", "a  b"}}},
      {"unquoted backslashes literal", R"(A=c:\dir\n)", {{"A", R"(c:\dir\n)"}}},
      {"unquoted quotes inside", "A=it's \"x\"", {{"A", "it's \"x\""}}},
      // Single quotes: literal.
      {"single literal", R"(A='$HOME \n "x" # y')", {{"A", R"($HOME \n "x" # y)"}}},
      {"single escaped quote", R"(A='it\'s')", {{"A", R"(it\'s)"}}},
      {"single keeps blanks", "A='  x  '", {{"A", "  x  "}}},
      {"single multiline", "A='a\nb'\nB=2", {{"A", "a\nb"}, {"B", "2"}}},
      {"after closing quote ignored", "A='x' # c\nB=\"y\"z\nC=3",
       {{"A", "x"}, {"B", "y"}, {"C", "3"}}},
      // Double quotes: escapes and expansion.
      {"double escapes", R"(A="l1\nl2\rx\ty\"z\\w")", {{"A", "l1\nl2\rxty\"z\\w"}}},
      {"double escaped backslash before quote", R"(A="c:\\")", {{"A", "c:\\"}}},
      {"double keeps hash", "A=\"x # y\"", {{"A", "x # y"}}},
      {"double multiline", "A=\"a\nb\"", {{"A", "a\nb"}}},
      // References.
      {"reference forms", "A=x\nB=$A\nC=${A}y\nD=\"$A-${A}\"\nE='$A'",
       {{"A", "x"}, {"B", "x"}, {"C", "xy"}, {"D", "x-x"}, {"E", "$A"}}},
      {"unknown reference is empty", "B=[$NOPE][${NOPE}]", {{"B", "[][]"}}},
      {"reference sees the latest earlier value", "A=1\nA=2\nB=$A\nA=3",
       {{"A", "1"}, {"A", "2"}, {"B", "2"}, {"A", "3"}}},
      {"reference to a later value is empty", "B=$A\nA=1", {{"B", ""}, {"A", "1"}}},
      {"reference name is greedy capitals", "A=1\nA_=2\nB=$A_x $Ax", {{"A", "1"}, {"A_", "2"}, {"B", "2x 1x"}}},
      {"lowercase is no reference", "a=1\nB=$a ${a}", {{"a", "1"}, {"B", "$a ${a}"}}},
      {"malformed references stay", "B=$ ${ ${} ${A $", {{"B", "$ ${ ${} ${A $"}}},
      {"escaped reference", "A=1\nB=\\$A \\${A}\nC=\"\\$A\"", {{"A", "1"}, {"B", "$A ${A}"}, {"C", "$A"}}},
      {"escaped backslash then reference", "A=1\nB=\"\\\\$A\"", {{"A", "1"}, {"B", "\\1"}}},
      {"self reference", "P=$P:/x", {{"P", ":/x"}}},
  };
  for (const auto& c : cases) {
    auto got = ParseDotEnv(c.in);
    // ASSERT rather than EXPECT, because *got below must not be read when parsing failed.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The variable is really set while the parser runs, so the empty value shows that references are
// looked up among the file's own assignments alone.
TEST(ParseDotEnv, References_DoNotReadTheEnvironment) {
  ::setenv("TW_DOTENV_OUTSIDE", "outside", 1);
  auto got = ParseDotEnv("A=$TW_DOTENV_OUTSIDE");
  ::unsetenv("TW_DOTENV_OUTSIDE");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Pairs{{"A", ""}}));
}

// Messages are compared in full, which also proves that no other part of the line slips in. In
// "API_TOKEN s3cr:3t" the text before the colon contains a blank, so it is not quoted as a name;
// only the word before the blank is. Line numbers count from 1, and a CRLF pair counts as one line
// end.
TEST(ParseDotEnv, Errors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"MY-VAR=secret", R"(unexpected character "-" in variable name "MY-VAR" on line 1)"},
      {"OK=1\n  export MY-VAR=1", R"(unexpected character "-" in variable name "MY-VAR" on line 2)"},
      {"caf\xc3\xa9=1", "unexpected character \"\xc3\xa9\" in variable name \"caf\xc3\xa9\" on line 1"},
      {"A\xff=1", R"(unexpected character "\xff" in variable name "A\xff" on line 1)"},
      {std::string("A\0B=1", 5), R"(unexpected character "\x00" in variable name "A\x00B" on line 1)"},
      {"=value", "missing variable name on line 1"},
      {"\r\n\r\n  : value", "missing variable name on line 3"},
      // A typo that drops the "=" must not put the value into the message,
      // nor a value wrapped onto the next line a word of itself.
      {"API_TOKEN s3cr3t", R"(missing "=" or ":" on line 1)"},
      {"PASS=first part\n  s3cr3t continued", R"(missing "=" or ":" on line 2)"},
      {"API_TOKEN s3cr:3t", R"(missing "=" or ":" after variable name "API_TOKEN" on line 1)"},
      {"MY VAR=1", R"(missing "=" or ":" after variable name "MY" on line 1)"},
      {"A=1\nhunter2\nB=1", R"(missing "=" or ":" on line 2)"},
      {"NOSEP  ", R"(missing "=" or ":" on line 1)"},
      {"export FOO", R"(missing "=" or ":" on line 1)"},
      {"p@ssw0rd", R"(missing "=" or ":" on line 1)"},
      {"'s3cr3t' and more", R"(missing "=" or ":" on line 1)"},
      {"A='open", "unterminated quoted value A on line 1"},
      {"X=1\nA=\"open\nB=2\n", "unterminated quoted value A on line 2"},
      {"A=\"ends in escaped quote\\\"", "unterminated quoted value A on line 1"},
      {"A='x\\'", "unterminated quoted value A on line 1"},
  };
  for (const auto& c : cases) {
    auto got = ParseDotEnv(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.want) << c.in;
  }
}

TEST(ParseDotEnv, GarbageNeverCrashes) {
  using namespace std::string_literals;
  // A fixed seed gives the same inputs on each run, so a failing round can be repeated.
  std::mt19937 rng(42);
  // The NUL too: a NUL in the input is garbage the parser must survive.
  const std::string alphabet = "AZaz09_.=:'\"\\$#{} \t\r\nexport\xff\x00"s;
  // Odd rounds use arbitrary bytes; even rounds draw from the alphabet of syntax characters, which
  // gets past the name check far more often. Lengths run from 0 to 63.
  for (int round = 0; round < 20000; ++round) {
    std::string s(rng() % 64, '\0');
    for (auto& ch : s) {
      ch = round % 2 ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
    }
    auto got = ParseDotEnv(s);
    // Either outcome is fine for garbage. What must hold is that a success has no empty name and a
    // failure has a message.
    if (got) {
      for (const auto& [name, value] : *got) EXPECT_FALSE(name.empty()) << s;
    } else {
      EXPECT_FALSE(got.error().Text().empty());
    }
  }
}

TEST(ParseDotEnv, HugeInputsAreHandled) {
  // 8 MiB for A and 16 MiB for B make 24 MiB together, below the 64 MiB limit on all values.
  const std::string big(8 << 20, 'x');
  auto line = ParseDotEnv("A=" + big + "\nB=$A$A");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ((*line)[0].second.size(), big.size());
  EXPECT_EQ((*line)[1].second.size(), 2 * big.size());

  // The name itself is 8 MiB long and ends at "-". The error quotes that whole name, so its text
  // is not compared here.
  auto name = ParseDotEnv(big + "-=1");
  ASSERT_FALSE(name.has_value());

  auto open = ParseDotEnv("A=\"" + big);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().Text(), "unterminated quoted value A on line 1");

  // K1 is still unset when K0 refers to it, and then refers to itself, so every value is empty and
  // the size limit plays no part. The test is about the number of lines: 100 names repeat, yet all
  // 200000 pairs are kept.
  std::string many;
  for (int k = 0; k < 200000; ++k) many += "K" + std::to_string(k % 100) + "=$K1\n";
  auto lines = ParseDotEnv(many);
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(lines->size(), 200000u);
}

// References let every line double what the last one held; all values of a
// file together stay within 64 MiB, and what passes that is an error naming
// the variable and the line, never memory exhausted.
TEST(ParseDotEnv, ReferencesCannotExpandWithoutBound) {
  std::string doubling = "A=x\n";
  for (int k = 0; k < 40; ++k) doubling += k % 2 ? "A=\"$A$A\"\n" : "A=$A$A\n";
  auto got = ParseDotEnv(doubling);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "value of A too long after expansion on line 27");

  std::string copies = "A=" + std::string(1 << 20, 'x') + "\n";
  for (int k = 1; k <= 100; ++k) copies += "B" + std::to_string(k) + "=${A}\n";
  got = ParseDotEnv(copies);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "value of B64 too long after expansion on line 65");

  // Up to the limit all is kept.
  auto fits = ParseDotEnv(copies.substr(0, copies.find("B64=")));
  // The text was cut just before B64, so the total equals the limit and must still be accepted.
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), 64u);
  EXPECT_EQ(fits->back().second.size(), 1u << 20);
}

class LoadDotEnvTest : public ::testing::Test {
 protected:
  // The process id keeps test processes running side by side out of each other's directory. The
  // variables must be unset first, because LoadDotEnv skips names already present and an inherited
  // value would hide the file's.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("dotenv_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    for (const char* v : kVars) ::unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
    std::filesystem::remove_all(dir_);
  }
  // Replaces the same file on each call. The temporary stream closes at the end of its statement,
  // so the text is on disk before the path is returned.
  std::string Write(const std::string& text) {
    auto p = dir_ / "env";
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // Tells an absent variable from an empty one, a difference LoadDotEnv itself depends on.
  static std::string Get(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
  }
  // Only these names are cleared around each test; a test that sets others has to remove them
  // itself.
  static constexpr const char* kVars[] = {"TW_DE_A", "TW_DE_B", "TW_DE_C", "TW_DE_D"};
  std::filesystem::path dir_;
};

TEST_F(LoadDotEnvTest, SetsOnlyAbsentVariablesAndLastAssignmentWins) {
  ::setenv("TW_DE_A", "caller", 1);
  ::setenv("TW_DE_B", "", 1);
  auto err = LoadDotEnv(Write("TW_DE_A=file\nTW_DE_B=file\nTW_DE_C=first\nTW_DE_C=second\n"
                              "TW_DE_D=$TW_DE_A\n"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Get("TW_DE_A"), "caller");
  EXPECT_EQ(Get("TW_DE_B"), "");  // empty but present: kept
  EXPECT_EQ(Get("TW_DE_C"), "second");
  // TW_DE_A is "caller" in the environment yet "file" here: values are expanded during parsing,
  // before the environment is consulted.
  EXPECT_EQ(Get("TW_DE_D"), "file");  // references see the file's own value
}

// The bad line comes last, so two good assignments have been parsed by then. They must be dropped,
// not applied.
TEST_F(LoadDotEnvTest, ParseErrorSetsNothing) {
  auto err = LoadDotEnv(Write("TW_DE_A=1\nTW_DE_C=2\nBAD-NAME=3\n"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), R"(unexpected character "-" in variable name "BAD-NAME" on line 3)");
  EXPECT_EQ(Get("TW_DE_A"), "<unset>");
  EXPECT_EQ(Get("TW_DE_C"), "<unset>");
}

TEST_F(LoadDotEnvTest, MissingFileIsRecognisable) {
  auto path = (dir_ / "absent").string();
  auto err = LoadDotEnv(path);
  ASSERT_TRUE(err);
  // Is() compares identity, so an error that merely has the same text would not pass.
  EXPECT_TRUE(err.Is(ErrNotExist));
  EXPECT_EQ(err.Text(), "open " + path + ": no such file or directory");
}

TEST_F(LoadDotEnvTest, UnreadableFileIsAnotherError) {
  // A directory can be opened for reading; it is the file type check after opening that rejects
  // it.
  auto err = LoadDotEnv(dir_.string());
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(ErrNotExist));
  EXPECT_EQ(err.Text(), "read " + dir_.string() + ": not a regular file");
}

TEST_F(LoadDotEnvTest, ManyVariablesAllArrive) {
  // Tens of thousands of variables, some already set by the caller; every
  // one ends up with the right value and later setenv calls still work.
  constexpr int kCount = 30000;
  std::string text;
  for (int k = 0; k < kCount; ++k) text += "TW_DE_MANY_" + std::to_string(k) + "=v" + std::to_string(k) + "\n";
  // Copies taken before TW_DE_MANY_7 is set, so restoring them brings back none of this test's
  // variables.
  std::vector<std::string> before;
  for (char** e = environ; *e; ++e) before.emplace_back(*e);
  ::setenv("TW_DE_MANY_7", "caller", 1);
  ASSERT_FALSE(LoadDotEnv(Write(text)));
  EXPECT_EQ(Get("TW_DE_MANY_0"), "v0");
  EXPECT_EQ(Get("TW_DE_MANY_7"), "caller");
  EXPECT_EQ(Get("TW_DE_MANY_29999"), "v29999");
  ::setenv("TW_DE_A", "after", 1);
  // The C library now has to go on working with the table LoadDotEnv put in place, both adding a
  // name and finding the older ones.
  EXPECT_EQ(Get("TW_DE_A"), "after");
  EXPECT_EQ(Get("TW_DE_MANY_123"), "v123");
  // Unsetting them one by one would take long: start afresh instead.
  ::clearenv();
  // setenv copies its arguments, so temporary strings will do. Splitting at the first "=" keeps
  // any later ones in the value.
  for (const std::string& entry : before) {
    auto eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
  EXPECT_EQ(Get("TW_DE_MANY_0"), "<unset>");
}

}  // namespace
}  // namespace util

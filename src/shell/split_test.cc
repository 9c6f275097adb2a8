/*
 * Checks that Split turns a command line into words by the shell's rules and that QuoteArg is its
 * inverse. One table of lines and expected words serves two tests: the first feeds the lines to
 * Split, the second feeds the marked ones to bash, so a wrong expectation shows up as a
 * disagreement with the real shell. Expansions read the process environment, so the suite sets its
 * variables before the tests run, and tests that need more set and unset their own.
 */
#include "shell/split.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "shell/runner.h"

namespace shell {
namespace {

using ::testing::HasSubstr;
using Words = std::vector<std::string>;

class SplitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // HOME answers "~", PWD "~+" and OLDPWD "~-". bash may replace an inherited PWD that is not
    // its current directory, so the row with "~+" is not compared with it.
    setenv("HOME", "/home/tw", 1);
    setenv("PWD", "/pwd/now", 1);
    setenv("OLDPWD", "/pwd/before", 1);
    setenv("TW_A", "a b", 1);
    setenv("TW_SPACED", " \t x \n y  ", 1);
    setenv("TW_BLANKS", "  ", 1);
    setenv("TW_EMPTY", "", 1);
    unsetenv("TW_UNSET");
    setenv("TW_NUM", "7", 1);
    // Arithmetic reaches this value in two ways. By name it is evaluated as an expression of its
    // own, so TW_EXPR+1 is 6+1 = 7; by $TW_EXPR its text is spliced in, so $TW_EXPR*2 reads 2*3*2
    // = 12.
    setenv("TW_EXPR", "2*3", 1);
    setenv("TW_GLOB", "*", 1);
    setenv("TW_LOOP", "TW_LOOP", 1);
    // The result of an expansion is not parsed again, so the quotes here, the braces and tilde
    // below and the $(id) of TW_SUBST come out as plain text: $TW_BRACE stays the single word
    // {a,b}.
    setenv("TW_QUOTE", "it's \"q\"", 1);
    setenv("TW_BRACE", "{a,b}", 1);
    setenv("TW_TILDE", "~", 1);
    setenv("TW_SUBST", "$(id)", 1);
  }
};

struct Case {
  const char* line;
  Words want;
  // Whether bash, given the same line, makes the same words (newlines end a
  // command there, and a few forms are deliberately handled differently).
  bool bash = true;
};

// Built on the first call and shared by both tests. Brace lists expand before parameters, so
// {$TW_A,c} gives a, b and c. An unquoted empty expansion leaves no word, a quoted one leaves an
// empty word. In arithmetic, unary minus binds tighter than **, so -2**2 is 4; a leading 0 means
// octal, so 0x1f + 010 is 31 + 8 = 39; and an operand that is not needed is not evaluated, so 0 &&
// 1/0 is 0 and no error.
const std::vector<Case>& SplitCases() {
  static const std::vector<Case> cases = {
      // Blanks and quotes.
      {"echo hello", {"echo", "hello"}},
      {"  a \t b\nc  ", {"a", "b", "c"}, false},
      {"'a b' c", {"a b", "c"}},
      {R"('$TW_A \ " ~ {a,b}')", {R"($TW_A \ " ~ {a,b})"}},
      {"\"a  b\"", {"a  b"}},
      {R"("\$ \` \" \\ \a \n '")", {R"($ ` " \ \a \n ')"}},
      {"\"a\\\nb\"", {"ab"}},
      {"a\\ b", {"a b"}},
      {"a\\\nb c", {"ab", "c"}},
      {"a \\\n b", {"a", "b"}},
      {R"(\'x\" \\)", {"'x\"", "\\"}},
      {"a\\", {"a\\"}},
      {"''", {""}},
      {"a '' b \"\"", {"a", "", "b", ""}},
      {"a'b'\"c\"d", {"abcd"}},
      {"\xff\xfe '\xc3\xa9' \r", {"\xff\xfe", "\xc3\xa9", "\r"}},
      // No globbing.
      {"echo * ? [a] a*b", {"echo", "*", "?", "[a]", "a*b"}},
      // Comments.
      {"a#b #comment", {"a#b"}},
      {"a #c\nb", {"a", "b"}, false},
      // Parameters.
      {"x$TW_A", {"xa", "b"}},
      {"\"$TW_A\"", {"a b"}},
      {"${TW_A}x", {"a", "bx"}},
      {"\"${TW_A}\"x", {"a bx"}},
      {"a $TW_UNSET b ${TW_UNSET}", {"a", "b"}},
      {"a $TW_EMPTY $TW_BLANKS b", {"a", "b"}},
      {"a \"$TW_EMPTY\" $TW_EMPTY'' b", {"a", "", "", "b"}},
      {"x $TW_SPACED", {"x", "x", "y"}},
      {"x a${TW_SPACED}b", {"x", "a", "x", "y", "b"}},
      {"''$TW_SPACED", {"", "x", "y"}},
      {"$TW_GLOB $TW_QUOTE $TW_SUBST", {"*", "it's", "\"q\"", "$(id)"}},
      {"$TW_A.$TW_NUM", {"a", "b.7"}},
      {"$ a$ \"$\" $/ $%", {"$", "a$", "$", "$/", "$%"}},
      {"\"$'x'\"", {"$'x'"}},
      // Tilde.
      {"~", {"/home/tw"}},
      {"~/x/y ~/", {"/home/tw/x/y", "/home/tw/"}},
      {"a~ x/~", {"a~", "x/~"}},
      {R"('~' "~" \~ ~"/x" ~\/x)", {"~", "~", "~", "~/x", "~/x"}},
      {"~root/x ~root", {"/root/x", "/root"}},
      {"~tw-no-such-user/x", {"~tw-no-such-user/x"}},
      {"~+/a ~-", {"/pwd/now/a", "/pwd/before"}, false},
      {"$TW_TILDE", {"~"}},
      // Brace lists.
      {"a{b,c}d", {"abd", "acd"}},
      {"{a,b}{1,2}", {"a1", "a2", "b1", "b2"}},
      {"x{a,{b,c}}y", {"xay", "xby", "xcy"}},
      {"{a} {} {a,b x}", {"{a}", "{}", "{a,b", "x}"}},
      {"x{,a} {,}", {"x", "xa"}},
      {R"('{a,b}' \{a,b} {a\,b} {a",b"})", {"{a,b}", "{a,b}", "{a,b}", "{a,b}"}},
      {"{$TW_A,c}", {"a", "b", "c"}},
      {"$TW_BRACE", {"{a,b}"}},
      {"{~,x}", {"/home/tw", "x"}},
      {"{a{b,c}}", {"{ab}", "{ac}"}},
      {"{{a,b}", {"{a", "{b"}},
      {"{a,b}{", {"a{", "b{"}},
      {"{\"\",x}", {"", "x"}},
      // Arithmetic.
      {"$((1+2*3))", {"7"}},
      {"$(( (1+2)*3 ))", {"9"}},
      {"$((-7/2)) $((-7%2)) $((2**10)) $((-2**2))", {"-3", "-1", "1024", "4"}},
      {"$((TW_NUM*2)) $(($TW_NUM+1)) $((${TW_NUM}-1))", {"14", "8", "6"}},
      {"$((TW_EXPR+1)) $(($TW_EXPR*2))", {"7", "12"}},
      {"$((TW_UNSET+1)) $((TW_EMPTY))", {"1", "0"}},
      {"$((3>2)) $((3<2)) $((2==2)) $((1!=1)) $((2>=3)) $((2<=3))",
       {"1", "0", "1", "0", "0", "1"}},
      {"$((1&&0)) $((0||2)) $((!0)) $((~0)) $((6&3)) $((6|3)) $((6^3))",
       {"0", "1", "1", "-1", "2", "7", "5"}},
      {"$((1<<4)) $((-16>>2)) $((0x1f + 010)) $((- -1)) $((--1))", {"16", "-4", "39", "1", "1"}},
      {"$((1 ? 2 : 3)) $((0 ? 1/0 : 4)) $((0 && 1/0)) $((1 || 1/0))", {"2", "4", "0", "1"}},
      {"\"$((1+1))\"x", {"2x"}},
      {"$((1+$((2*3))))", {"7"}},
      {"$((9223372036854775807+1))", {"-9223372036854775808"}},
      {"a{1,$((1+1))}", {"a1", "a2"}},
  };
  return cases;
}

TEST_F(SplitTest, Words) {
  for (const Case& c : SplitCases()) {
    auto got = Split(c.line);
    ASSERT_TRUE(got.has_value()) << c.line << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.line;
  }
}

// bash is the reference for the shell rules: the table must agree with it.
TEST_F(SplitTest, AgreesWithBash) {
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no /bin/bash";
  auto runner = NewRunner();
  for (const Case& c : SplitCases()) {
    if (!c.bash) continue;
    // Split does no globbing, so set -f turns it off in bash too; otherwise * could become file
    // names. printf ends each word with a NUL, which keeps the boundaries of empty words and of
    // words with blanks or newlines in them.
    std::string script = std::string("set -f; printf '%s\\0' ") + c.line;
    // Quoting makes the whole script one argument of -c, so its dollars, quotes and braces reach
    // bash untouched and are expanded there.
    Result r = runner->Capture("/bin/bash -c " + QuoteArg(script));
    ASSERT_TRUE(r.Succeeded()) << c.line << ": " << r.Err.Text() << r.Output;
    Words bash;
    std::size_t from = 0;
    for (std::size_t nul; (nul = r.Output.find('\0', from)) != std::string::npos; from = nul + 1) {
      bash.push_back(r.Output.substr(from, nul - from));
    }
    EXPECT_EQ(bash, c.want) << c.line;
  }
}

// The error is a part of the message, not all of it. Operator rows include the closing quotation
// mark, so a message about "||" cannot pass for one about "|".
struct Refusal {
  const char* line;
  const char* error;
};

TEST_F(SplitTest, Refusals) {
  // {,} makes two empty unquoted words, which vanish and leave no command. $((a) | b) has its
  // closing parentheses apart, so it counts as a command substitution, while $((1+2) runs out of
  // text and is an unterminated arithmetic expansion. $((5%(2-2))) needs the divisor checked after
  // it is computed. $((08)) fails because octal has no digit 8.
  const Refusal refusals[] = {
      {"", "empty command"},
      {"   \n\t ", "empty command"},
      {"# only a comment", "empty command"},
      {"$TW_UNSET $TW_EMPTY $TW_BLANKS", "empty command"},
      {"{,}", "empty command"},
      {"a | b", "unsupported shell operator \"|\""},
      {"a|b", "unsupported shell operator \"|\""},
      {"a || b", "unsupported shell operator \"||\""},
      {"a & b", "unsupported shell operator \"&\""},
      {"a && b", "unsupported shell operator \"&&\""},
      {"a; b", "unsupported shell operator \";\""},
      {"a < b", "unsupported shell operator \"<\""},
      {"a > b", "unsupported shell operator \">\""},
      {"a >> b", "unsupported shell operator \">>\""},
      {"a 2>&1", "unsupported shell operator \">&\""},
      {"a &> b", "unsupported shell operator \"&>\""},
      {"(a)", "unsupported shell operator \"(\""},
      {"a)", "unsupported shell operator \")\""},
      {"echo $(id)", "command substitution is not supported"},
      {"echo \"$(id)\"", "command substitution is not supported"},
      {"echo `id`", "command substitution is not supported"},
      {"echo \"`id`\"", "command substitution is not supported"},
      {"echo $((`id`))", "command substitution is not supported"},
      {"echo $(( $(id) ))", "command substitution is not supported"},
      {"echo $((a) | b)", "command substitution is not supported"},
      {"diff <(a) b", "process substitution is not supported"},
      {"tee >(a)", "process substitution is not supported"},
      {"'abc", "unterminated single quote"},
      {"a 'b\"c", "unterminated single quote"},
      {"\"abc", "unterminated double quote"},
      {"\"abc\\\"", "unterminated double quote"},
      {"${TW_A:-x}", "unsupported parameter expansion \"${TW_A:-x}\""},
      {"${#TW_A}", "unsupported parameter expansion \"${#TW_A}\""},
      {"${}", "unsupported parameter expansion \"${}\""},
      {"${TW_A", "unterminated \"${\""},
      {"$1", "special parameter \"$1\" is not supported"},
      {"\"$@\"", "special parameter \"$@\" is not supported"},
      {"$?", "special parameter \"$?\" is not supported"},
      {"$$", "special parameter \"$$\" is not supported"},
      {"$'a'", "quoting are not supported"},
      {"$\"a\"", "quoting are not supported"},
      {"$[1+2]", "\"$[...]\" is not supported"},
      {"{1..3}", "brace sequence"},
      {"x{a..e..2}", "brace sequence"},
      {"$((1/0))", "division by zero"},
      {"$((5%(2-2)))", "division by zero"},
      {"$((2**-1))", "exponent less than 0"},
      {"$((x=1))", "assignment is not supported"},
      {"$((TW_NUM+=1))", "assignment is not supported"},
      {"$((TW_NUM++))", "increment and decrement are not supported"},
      {"$((1,2))", "comma operator"},
      {"$((1+))", "expression expected"},
      {"$((1 2))", "syntax error"},
      {"$(())", "empty expression"},
      {"$((08))", "invalid number \"08\""},
      {"$((1+2)", "unterminated arithmetic expansion"},
      {"$(('1'))", "quotes and backslashes"},
      {"$((TW_LOOP))", "recursion level exceeded"},
      {"$((TW_A))", "syntax error"},
      {"$((${TW_A:-1}))", "unsupported expansion"},
  };
  for (const Refusal& r : refusals) {
    auto got = Split(r.line);
    ASSERT_FALSE(got.has_value()) << r.line;
    EXPECT_THAT(got.error().Text(), HasSubstr(r.error)) << r.line;
    EXPECT_THAT(got.error().Text(), ::testing::StartsWith("cannot split command line: "));
  }
}

TEST_F(SplitTest, ReadsEnvironmentAtCallTime) {
  setenv("TW_LATE", "first", 1);
  EXPECT_EQ(*Split("$TW_LATE"), Words{"first"});
  setenv("TW_LATE", "second word", 1);
  EXPECT_EQ(*Split("$TW_LATE"), (Words{"second", "word"}));
  unsetenv("TW_LATE");
}

TEST_F(SplitTest, HostileInputIsRefusedNotCrashed) {
  EXPECT_FALSE(Split("$((" + std::string(100000, '(') + "1" + std::string(100000, ')') + "))"));
  EXPECT_FALSE(Split("$((" + std::string(100000, '-') + "1))"));
  // The number alone is 100000 characters long, yet the message must stay under 200 bytes, so it
  // may quote only part of its input.
  EXPECT_LT(Split("$((" + std::string(100000, '1') + "+))").error().Text().size(), 200u);
  std::string many;
  // Forty lists of two would make 2^40 words, about 10^12, so the limit has to act before they are
  // all built.
  for (int i = 0; i < 40; ++i) many += "{a,b}";
  auto got = Split(many);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("too many words"));
  // Only the innermost braces hold a comma and form a list; the others are plain text. The result
  // is two words, each with 99999 literal braces on either side, so brace depth alone is no reason
  // to refuse.
  auto deep = Split(std::string(100000, '{') + "a,b" + std::string(100000, '}'));
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->size(), 2u);
  std::string nested = "x";
  // Here each level is a real list, as in {a,{a,{a,x}}}, so the depth counts, although only 1001
  // words would result.
  for (int i = 0; i < 1000; ++i) nested = "{a," + nested + "}";
  auto tooDeep = Split(nested);
  ASSERT_FALSE(tooDeep);
  EXPECT_THAT(tooDeep.error().Text(), HasSubstr("nested too deeply"));
}

// Variables that name other variables twice over, nested 40 deep: the
// value is 2^40, and each variable is evaluated once (evaluating every
// reference anew took 2^40 steps). Long values spliced in by "$NAME" are
// bounded.
TEST_F(SplitTest, NestedVariableReferencesStayCheap) {
  setenv("TW_CHAIN_0", "1", 1);
  for (int k = 1; k <= 40; ++k) {
    std::string prev = "TW_CHAIN_" + std::to_string(k - 1);
    setenv(("TW_CHAIN_" + std::to_string(k)).c_str(), (prev + "+" + prev).c_str(), 1);
  }
  EXPECT_EQ(*Split("$((TW_CHAIN_40)) $(( TW_CHAIN_40 - TW_CHAIN_39 * 2 ))"),
            (Words{"1099511627776", "0"}));
  // Some calls still fail as before: a loop, an error deep in the chain.
  setenv("TW_CHAIN_0", "1/0", 1);
  // The call before this one worked out TW_CHAIN_40 successfully. Expecting an error now also
  // shows that remembered values do not outlive a call when the environment changes.
  EXPECT_THAT(Split("$((TW_CHAIN_40))").error().Text(), HasSubstr("division by zero"));

  setenv("TW_LONG", std::string(600000, '1').c_str(), 1);
  // The line is short, but splicing makes 1200000 characters, so the limit has to apply to the
  // expanded text.
  auto big = Split("$(($TW_LONG$TW_LONG))");
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().Text(), HasSubstr("arithmetic expansion too large"));
  for (int k = 0; k <= 40; ++k) unsetenv(("TW_CHAIN_" + std::to_string(k)).c_str());
  unsetenv("TW_LONG");
}

// A variable that refers to itself through nested parentheses: each level of
// the recursion stays under the per-expression limit, but the levels
// together once overflowed the stack, also through a second variable.
TEST_F(SplitTest, NestingIsBoundedAcrossVariableReferences) {
  auto Repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  setenv("TW_OTHER", "(((((((((((-TW_SELF)))))))))))", 1);
  struct Case {
    std::string name, value, line;
  } cases[] = {
      {"TW_SELF", std::string(200, '(') + "TW_SELF" + std::string(200, ')'), "$((TW_SELF))"},
      {"TW_SELF", std::string(340, '(') + "TW_SELF" + std::string(340, ')'), "$((TW_SELF))"},
      {"TW_SELF", Repeat("- ", 1000) + "TW_SELF", "$((TW_SELF))"},
      {"TW_SELF", std::string(300, '(') + "TW_OTHER" + std::string(300, ')'), "$((TW_SELF))"},
  };
  for (const Case& c : cases) {
    setenv(c.name.c_str(), c.value.c_str(), 1);
    auto r = Split(c.line);
    ASSERT_FALSE(r) << c.value.substr(0, 20);
    // The depth must be carried from one variable's value into the next: counted afresh for each,
    // 200 parentheses would stay under the limit in every round. TW_LOOP, which nests nothing,
    // ends with "recursion level exceeded" instead.
    EXPECT_THAT(r.error().Text(), HasSubstr("nested too deeply")) << c.value.substr(0, 20);
    unsetenv(c.name.c_str());
  }
  unsetenv("TW_OTHER");
  // Well within the bound, the same shapes still evaluate.
  setenv("TW_SHALLOW", (std::string(100, '(') + "7" + std::string(100, ')')).c_str(), 1);
  // 100 parentheses in the line and 100 in the variable make 200 levels together, which is still
  // accepted; 7+1 is 8.
  EXPECT_EQ(*Split("$((" + std::string(100, '(') + "TW_SHALLOW+1" + std::string(100, ')') + "))"),
            (Words{"8"}));
  unsetenv("TW_SHALLOW");
}

TEST(QuoteArgTest, Forms) {
  EXPECT_EQ(QuoteArg("production"), "production");
  EXPECT_EQ(QuoteArg("a-b_c.d,e:f/g=h+1"), "a-b_c.d,e:f/g=h+1");
  EXPECT_EQ(QuoteArg(""), "''");
  EXPECT_EQ(QuoteArg("a b"), "'a b'");
  // Single quotes cannot contain a single quote, so the form closes them, adds an escaped quote
  // and opens them again, all within one word.
  EXPECT_EQ(QuoteArg("it's"), "'it'\\''s'");
  EXPECT_EQ(QuoteArg("~x"), "'~x'");
  EXPECT_EQ(QuoteArg("\xc3\xa9"), "'\xc3\xa9'");
}

TEST(QuoteArgTest, RoundTrip) {
  // Many of these would be expanded, split or refused if left unquoted. The value with a NUL is
  // given its length, 3 + 1 + 4 = 8, or it would end at the NUL.
  std::vector<std::string> values = {
      "",
      " ",
      "a b",
      "\ttab\t",
      "line\nbreak",
      "'",
      "''",
      "it's",
      "\"",
      "\\",
      "\\'",
      "'\\''",
      "$HOME",
      "${HOME}",
      "$((1+1))",
      "$(reboot)",
      "`reboot`",
      "a;reboot",
      "a|b",
      "a&&b",
      "a>b",
      "<(x)",
      "~",
      "~/x",
      "~root",
      "{a,b}",
      "a{b,c}d",
      "{1..3}",
      "*",
      "?",
      "[a]",
      "#comment",
      "-n",
      "--server=x",
      "\xff\xfe\x80",
      std::string("nul\0byte", 8),
      "production",
      "/etc/puppetlabs/code/environments",
  };
  // The fixed seed gives the same 2000 values in every run, so a failure can be repeated. Lengths
  // run from 0 to 11, and bytes include NUL and invalid UTF-8.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string v(rng() % 12, '\0');
    for (char& c : v) c = static_cast<char>(rng() % 256);
    values.push_back(v);
  }
  for (const std::string& v : values) {
    auto got = Split(QuoteArg(v));
    ASSERT_TRUE(got.has_value()) << QuoteArg(v) << ": " << got.error().Text();
    EXPECT_EQ(*got, Words{v}) << QuoteArg(v);
    // And next to other words, as a command line puts it.
    auto inLine = Split("cmd --opt " + QuoteArg(v) + " tail");
    ASSERT_TRUE(inLine.has_value());
    // The quoted form must neither join nor swallow its neighbours, and an empty value must still
    // hold its place between --opt and tail.
    EXPECT_EQ(*inLine, (Words{"cmd", "--opt", v, "tail"}));
  }
}

}  // namespace
}  // namespace shell

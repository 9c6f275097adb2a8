// The command-line word splitter: splitting never crashes; every word it
// yields, quoted with QuoteArg, splits back to exactly that word, and the
// quoted words joined by blanks split back to the same list; any byte string
// at all, quoted with QuoteArg, is one word again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/split.h"

namespace {

bool SplitsTo(const std::string& line, const std::vector<std::string>& want) {
  auto got = shell::Split(line);
  return got && *got == want;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Variables the expansions can reach: plain, with blanks, empty, and an
  // arithmetic loop that must end in an error.
  setenv("HOME", "/root", 1);
  setenv("PWD", "/work", 1);
  setenv("OLDPWD", "/tmp", 1);
  setenv("A", "1", 1);
  setenv("W", "two  words", 1);
  setenv("E", "", 1);
  setenv("N", "A+1", 1);
  setenv("L", "L", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (!SplitsTo(shell::QuoteArg(input), {input})) std::abort();

  auto words = shell::Split(input);
  if (!words) {
    if (words.error().Text().empty()) std::abort();
    return 0;
  }
  if (words->empty()) std::abort();  // a line without words is an error
  std::string joined;
  for (const std::string& w : *words) {
    if (!SplitsTo(shell::QuoteArg(w), {w})) std::abort();
    if (!joined.empty()) joined += ' ';
    joined += shell::QuoteArg(w);
  }
  if (!SplitsTo(joined, *words)) std::abort();
  return 0;
}

/*
 * Wraps text in terminal colour sequences when the environment allows it and writes it to standard
 * output, flushing after each write.
 */
#include "prettyfmt/prettyfmt.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace prettyfmt {

bool ColorWanted(const char* no_color, const char* term, bool stdout_is_tty) {
  if (no_color && *no_color) return false;
  // An unset TERM does not veto colour; the terminal check alone then decides.
  if (term && std::strcmp(term, "dumb") == 0) return false;
  return stdout_is_tty;
}

std::string Colorize(Color color, std::string_view text, bool enabled) {
  if (!enabled) return std::string(text);
  std::string out = "\x1b[" + std::to_string(static_cast<int>(color)) + "m";
  out.append(text);
  out += "\x1b[0m";
  return out;
}

std::string Colorize(Color color, std::string_view text) {
  // Initialised on the first call, so later changes to the variables or to standard output have no
  // effect.
  static const bool enabled =
      ColorWanted(std::getenv("NO_COLOR"), std::getenv("TERM"), isatty(STDOUT_FILENO) == 1);
  return Colorize(color, text, enabled);
}

void PrettyPrintln(Color color, std::string_view text) {
  std::string line = Colorize(color, text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace prettyfmt

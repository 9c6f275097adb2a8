// Coloured lines on standard output, for the few messages meant for a person
// at a terminal (API errors). Colour is decided once, at first use.
#pragma once

#include <string>
#include <string_view>

namespace prettyfmt {

enum class Color { Red = 31, Green = 32, Yellow = 33, Blue = 34, White = 37 };

// Whether colour is on, given NO_COLOR, TERM and whether standard output is a
// terminal. NO_COLOR counts only when non-empty.
bool ColorWanted(const char* no_color, const char* term, bool stdout_is_tty);

// The text wrapped in the colour's SGR sequence, or unchanged with colour off.
std::string Colorize(Color color, std::string_view text, bool enabled);
std::string Colorize(Color color, std::string_view text);

// Writes the coloured text and a newline to standard output.
void PrettyPrintln(Color color, std::string_view text);

// Writes the text as it is to standard output.
void Print(std::string_view text);

}  // namespace prettyfmt

// Arithmetic expansion $((...)) for the word splitter: signed 64-bit integers
// with the C operators a shell accepts, variables read from the environment.
// Assignments and the comma operator are refused: an expansion here only
// computes a value, it never changes the environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace shell {

// Finds the end of an arithmetic expansion whose body starts at `start` (just
// after "$(("): returns the offset of the first ")" of the closing "))".
// Fails when the body is not closed by "))" at parenthesis depth zero (a shell
// would read such text as command substitution) or holds quotes, backquotes
// or "$(".
util::Expected<std::size_t> FindArithmeticEnd(std::string_view s, std::size_t start);

// Evaluates the body of an arithmetic expansion. "$NAME", "${NAME}" and nested
// "$((...))" are replaced first; bare names are then read from the
// environment (unset or empty is 0; a value is itself evaluated as an
// expression).
util::Expected<std::int64_t> EvalArithmetic(std::string_view expr);

// Quotes a piece of a command line for an error message, cut short when long.
std::string QuoteShort(std::string_view s);

}  // namespace shell

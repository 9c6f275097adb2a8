// .env files: the agent's "/etc/default/run_puppet" and "/etc/os-release".
//
// Format: one assignment per line, `[export] NAME=value` or `NAME: value`;
// names of ASCII letters, digits, "_" and "."; values single-quoted
// (literal), double-quoted (\n, \r and backslash escapes, $NAME and ${NAME}
// expanded) or unquoted (expanded, " #" starts a comment, blanks trimmed).
// References see only values assigned earlier in the same file. Blank lines
// and "#" lines are ignored, CRLF counts as a line end.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace util {

// Wrapped by LoadDotEnv when the file does not exist, so that callers for
// whom a missing file is fine can tell it apart: err.Is(ErrDotEnvNotFound).
extern const Error ErrDotEnvNotFound;

// Parses .env text; assignments in file order (later ones win when applied).
// Errors: "unexpected character %q in variable name near %q" and
// "unterminated quoted value %s" (with the variable's name: values may be
// secrets and are never put in an error).
Expected<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(std::string_view text);

// Reads the file and sets every variable it assigns that is not already
// present in the environment (an empty value counts as present).
// Read or parse failure: returns the error and sets nothing.
Error LoadDotEnv(const std::string& path);

}  // namespace util

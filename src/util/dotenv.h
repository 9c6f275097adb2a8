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

// Parses .env text; assignments in file order (later ones win when applied).
// Errors name the line and, where the line shows one, the variable, never
// the text of the line (values may be secrets):
// "unexpected character %q in variable name %q on line %d",
// "missing \"=\" or \":\" after variable name %q on line %d",
// "missing \"=\" or \":\" on line %d", "missing variable name on line %d",
// "unterminated quoted value %s on line %d", and, when the values' references
// would make them longer than 64 MiB together,
// "value of %s too long after expansion on line %d".
Expected<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(std::string_view text);

// Reads the file (util::ReadFile, at most 1 MiB) and sets every variable it
// assigns that is not already present in the environment (an empty value
// counts as present). A missing file's error wraps util::ErrNotExist.
// Read or parse failure: returns the error and sets nothing.
Error LoadDotEnv(const std::string& path);

}  // namespace util

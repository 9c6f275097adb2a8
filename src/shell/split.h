// Splitting a command line into words the way a POSIX shell would, without
// running a shell, and the matching rule for putting an outside value into a
// command line as exactly one word.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace shell {

// Splits `line` into words. Supported: blanks (space, tab, newline) between
// words; single quotes; double quotes (backslash escapes only $ ` " \ and
// newline inside); backslash escapes outside quotes, backslash-newline
// joining lines; "#" at the start of a word comments out the rest of the
// line; $NAME and ${NAME} from the environment as it is at the call
// (unquoted results split again at blanks); a leading "~", "~/..." (HOME),
// "~user" (user database), "~+" (PWD) and "~-" (OLDPWD); brace lists
// "a{b,c}d"; arithmetic $((...)). "*", "?" and "[" are ordinary characters.
// Unquoted results are split at blanks only (IFS is not consulted), and a
// leading "NAME=value" is an ordinary word, not an assignment.
//
// Refused, so that nothing else than the words asked for is ever run:
// command and process substitution, every shell operator (| || & && ; < >
// >> ( ) and the rest), unterminated quotes, ${...} forms other than
// ${NAME}, special parameters ($1, $?, $@, ...), $'...', $"...", $[...],
// brace sequences {1..3}, and a line that yields no word at all.
util::Expected<std::vector<std::string>> Split(std::string_view line);

// Returns `value` written so that Split gives it back as exactly one word:
// unchanged when made only of ASCII letters, digits and - _ . , : / = +,
// otherwise in single quotes with each ' written as '\''. The empty string
// becomes ''.
std::string QuoteArg(std::string_view value);

}  // namespace shell

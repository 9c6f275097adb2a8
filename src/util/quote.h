// Go-style quoting (the %q verb): double quotes, backslash escapes, printable
// Unicode kept as is, invalid UTF-8 bytes as \xNN. Used wherever a message or
// a record puts a value in quotes, so all places agree on one form. And the
// single quotes of a POSIX shell, for command lines and shell scripts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// The string in double quotes with Go's escapes.
std::string Quote(std::string_view s);

// Whether the code point is printable by Go's rules: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

// The string in single quotes for a POSIX shell, each ' written as '\''
// (close, an escaped quote, open again): it's becomes 'it'\''s', the empty
// string ''. Every other byte stands for itself inside the quotes.
std::string SingleQuote(std::string_view s);

// Decodes one UTF-8 sequence at the start of `s` (which must not be empty).
// Sets `width` to the bytes used; an invalid or truncated sequence yields
// U+FFFD with width 1, as Go's decoder does.
char32_t DecodeRune(std::string_view s, std::size_t& width);

// Appends the UTF-8 encoding of `r`.
void AppendRune(std::string& out, char32_t r);

}  // namespace util

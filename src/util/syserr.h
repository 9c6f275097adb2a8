// Errors from failed system calls, worded like "open /path: no such file or
// directory" so that operators see the call, the path and the reason.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// The errno text in lower case ("permission denied").
std::string ErrnoText(int errnum);

// "<op> <path>: <errno text>" (an empty path still gets its blank, so the
// text shows that the path was empty). Exhausted memory or descriptors are
// named with their limit: "read /etc/os-release: out of memory (address
// space limit 8 MiB)".
Error SysError(std::string_view op, std::string_view path, int errnum);
// "<op>: <errno text>", for calls without a path.
Error SysError(std::string_view op, int errnum);

}  // namespace util

// Errors from failed system calls, worded like "open /path: no such file or
// directory" so that operators see the call, the path and the reason.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// The errno text in lower case ("permission denied").
std::string ErrnoText(int errnum);

// "<op> <path>: <errno text>", or "<op>: <errno text>" with an empty path.
Error SysError(std::string_view op, std::string_view path, int errnum);

}  // namespace util

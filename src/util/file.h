// Reading the files the program finds at fixed paths (its settings, the
// agent's certificate and key, its last-run report, kernel tables).
#pragma once

#include <cstddef>
#include <string>

#include "util/error.h"

namespace util {

// Wrapped by ReadFile when the file does not exist, so that callers for whom
// a missing file is fine can tell it apart: err.Is(ErrNotExist).
extern const Error ErrNotExist;

// Caps for ReadFile: settings and PEM files are a few kilobytes; the agent's
// report and the kernel's mount table can be much larger.
inline constexpr std::size_t kSmallFileMax = 1u << 20;
inline constexpr std::size_t kLargeFileMax = 64u << 20;

// The whole file at `path`. It is opened without blocking, so that a FIFO
// or a device put there fails at once instead of hanging the program; it
// must be a regular file and hold at most `maxBytes`. Errors read
// "open PATH: reason", "read PATH: reason", "read PATH: not a regular file"
// or "read PATH: larger than N bytes"; none of them holds the file's text.
Expected<std::string> ReadFile(const std::string& path, std::size_t maxBytes);

}  // namespace util

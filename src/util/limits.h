// Telling an operator which of the process's limits ran out. Libraries
// report exhaustion in their own words ("resource temporarily unavailable"
// for a thread, "could not resolve host" for a resolver that could not open
// its socket, "failed to parse certificate" for a failed allocation); these
// name the limit instead: "out of memory", "too many open files", "too many
// processes", with the limit in effect.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "util/error.h"

namespace util {

// The words for a failure with this errno that comes from a limit of the
// process: ENOMEM "out of memory (...)", EMFILE "too many open files (limit
// N)", ENFILE, and EAGAIN from starting a thread or process, which is memory
// or the process limit, whichever is in effect. Other errnos: their text.
std::string LimitText(int errnum);

// The limit that is used up, or nearly, right now ("too many open files
// (limit 7)", "out of memory (address space limit 32 MiB)"), or empty when
// none is: for failures that do not say what caused them.
std::string ExhaustedLimit();
// The same for memory alone.
std::string ExhaustedMemory();

// Starts a thread; the system_error of a failed start becomes an error
// "starting WHAT: <LimitText>".
template <class F, class... Args>
Expected<std::thread> StartThread(std::string_view what, F&& f, Args&&... args) {
  try {
    return std::thread(std::forward<F>(f), std::forward<Args>(args)...);
  } catch (const std::system_error& e) {
    return Fail("starting " + std::string(what) + ": " + LimitText(e.code().value()));
  }
}

}  // namespace util

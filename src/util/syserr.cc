#include "util/syserr.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "util/limits.h"

namespace util {

namespace {

// strerror_r has two forms: GNU's returns the text (maybe not in buf),
// XSI's fills buf and returns 0 or an error number. An overload for each
// result type takes whichever the C library declares.
[[maybe_unused]] std::string strerrorResult(const char* text, const char*, int) { return text; }
[[maybe_unused]] std::string strerrorResult(int rc, const char* buf, int errnum) {
  if (rc == 0) return buf;
  return "Unknown error " + std::to_string(errnum);
}

// A call that failed because a limit of the process ran out says which, in
// the words and with the limit of LimitText.
std::string reasonText(int errnum) {
  if (errnum == ENOMEM || errnum == EMFILE || errnum == ENFILE) return LimitText(errnum);
  return ErrnoText(errnum);
}

}  // namespace

std::string ErrnoText(int errnum) {
  char buf[256];
  std::string text = strerrorResult(strerror_r(errnum, buf, sizeof buf), buf, errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text.push_back(' ');
  text.append(path);
  text += ": ";
  text += reasonText(errnum);
  return Error(std::move(text));
}

Error SysError(std::string_view op, int errnum) {
  return Error(std::string(op) + ": " + reasonText(errnum));
}

}  // namespace util

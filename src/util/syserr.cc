#include "util/syserr.h"

#include <cctype>
#include <cstring>

namespace util {

std::string ErrnoText(int errnum) {
  char buf[256];
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text.push_back(' ');
  text.append(path);
  text += ": ";
  text += ErrnoText(errnum);
  return Error(std::move(text));
}

Error SysError(std::string_view op, int errnum) {
  return Error(std::string(op) + ": " + ErrnoText(errnum));
}

}  // namespace util

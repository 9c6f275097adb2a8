#include "util/dotenv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <unordered_map>

#include "util/quote.h"
#include "util/syserr.h"

namespace util {

const Error ErrDotEnvNotFound("no such file or directory");

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

bool IsRefChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

bool IsSeparator(char c) { return c == '=' || c == ':'; }

using Vars = std::unordered_map<std::string, std::string>;

// Replaces $NAME and ${NAME} with earlier values of the file (or nothing).
// "\$" yields a literal "$". With `escapes` (double quotes) "\n" and "\r"
// become line feed and carriage return and any other escaped character
// stands for itself; otherwise backslashes are kept.
std::string Expand(std::string_view raw, bool escapes, const Vars& vars) {
  std::string out;
  out.reserve(raw.size());
  size_t p = 0;
  while (p < raw.size()) {
    char c = raw[p];
    if (c == '\\' && p + 1 < raw.size()) {
      char d = raw[p + 1];
      if (d == '$') {
        // The name that follows is plain text now.
        out += '$';
        p += 2;
        continue;
      }
      if (escapes) {
        out += d == 'n' ? '\n' : d == 'r' ? '\r' : d;
        p += 2;
        continue;
      }
      out += c;
      ++p;
      continue;
    }
    if (c == '$') {
      size_t q = p + 1;
      bool braced = q < raw.size() && raw[q] == '{';
      if (braced) ++q;
      size_t nameStart = q;
      while (q < raw.size() && IsRefChar(raw[q])) ++q;
      size_t nameEnd = q;
      bool ok = nameEnd > nameStart;
      if (braced) {
        ok = ok && q < raw.size() && raw[q] == '}';
        ++q;
      }
      if (ok) {
        auto it = vars.find(std::string(raw.substr(nameStart, nameEnd - nameStart)));
        if (it != vars.end()) out += it->second;
        p = q;
        continue;
      }
    }
    out += c;
    ++p;
  }
  return out;
}

std::string_view RuneAt(std::string_view s, size_t pos) {
  size_t width = 1;
  DecodeRune(s.substr(pos), width);
  return s.substr(pos, width);
}

}  // namespace

Expected<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(std::string_view text) {
  // CRLF pairs are line ends; a lone CR is a blank.
  std::string src;
  src.reserve(text.size());
  for (size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n') continue;
    src += text[k];
  }
  const size_t n = src.size();
  auto lineEndFrom = [&](size_t from) {
    size_t e = src.find('\n', from);
    return e == std::string::npos ? n : e;
  };

  std::vector<std::pair<std::string, std::string>> out;
  Vars vars;
  size_t i = 0;
  while (true) {
    while (i < n && (IsBlank(src[i]) || src[i] == '\n')) ++i;
    if (i >= n) break;
    if (src[i] == '#') {
      i = lineEndFrom(i);
      continue;
    }
    const size_t lineEnd = lineEndFrom(i);

    // "export NAME=..."; "export=..." and "export = ..." name "export" itself.
    constexpr std::string_view kExport = "export";
    if (std::string_view(src).substr(i, lineEnd - i).starts_with(kExport) &&
        i + kExport.size() < lineEnd && IsBlank(src[i + kExport.size()])) {
      size_t j = i + kExport.size();
      while (j < lineEnd && IsBlank(src[j])) ++j;
      if (j < lineEnd && !IsSeparator(src[j])) i = j;
    }

    const size_t nameStart = i;
    while (i < n && IsNameChar(src[i])) ++i;
    const size_t nameEnd = i;
    size_t sep = i;
    while (sep < lineEnd && IsBlank(src[sep])) ++sep;
    if (nameEnd == nameStart || sep >= lineEnd || !IsSeparator(src[sep])) {
      // The offending character: the one after the name, or the line end.
      size_t bad = nameEnd;
      if (nameEnd > nameStart && sep >= lineEnd) bad = lineEnd;
      std::string_view ch = bad < lineEnd ? RuneAt(src, bad) : std::string_view("\n");
      // Context: the text where the name stands, never the value.
      size_t nearEnd = nameStart;
      while (nearEnd < lineEnd && !IsSeparator(src[nearEnd])) ++nearEnd;
      while (nearEnd > nameStart && IsBlank(src[nearEnd - 1])) --nearEnd;
      return Fail("unexpected character " + Quote(ch) + " in variable name near " +
                  Quote(std::string_view(src).substr(nameStart, nearEnd - nameStart)));
    }
    std::string name = src.substr(nameStart, nameEnd - nameStart);

    i = sep + 1;
    while (i < lineEnd && IsBlank(src[i])) ++i;
    std::string value;
    if (i < n && (src[i] == '\'' || src[i] == '"')) {
      const char quote = src[i];
      size_t j = i + 1;
      // A backslash keeps the next character, a quote included, inside.
      while (j < n && src[j] != quote) j += src[j] == '\\' ? 2 : 1;
      if (j >= n) return Fail("unterminated quoted value " + name);
      std::string_view raw = std::string_view(src).substr(i + 1, j - i - 1);
      value = quote == '\'' ? std::string(raw) : Expand(raw, true, vars);
      // Anything after the closing quote on its line is ignored.
      i = lineEndFrom(j + 1);
    } else {
      size_t end = i;
      while (end < lineEnd && !(src[end] == '#' && end > 0 && IsBlank(src[end - 1]))) ++end;
      while (end > i && IsBlank(src[end - 1])) --end;
      value = Expand(std::string_view(src).substr(i, end - i), false, vars);
      i = lineEnd;
    }
    vars[name] = value;
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

Error LoadDotEnv(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Error::Wrap("open " + path + ": %w", ErrDotEnvNotFound);
    return SysError("open", path, errno);
  }
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    if (got == 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  ::close(fd);

  auto parsed = ParseDotEnv(text);
  if (!parsed) return parsed.error();

  // Presence is decided before anything is set, so that a name assigned
  // twice in the file still gets its last value.
  std::unordered_map<std::string, std::string> last;
  for (auto& [name, value] : *parsed) last[name] = value;
  for (const auto& [name, value] : last) {
    if (std::getenv(name.c_str()) != nullptr) continue;
    if (::setenv(name.c_str(), value.c_str(), 0) != 0) {
      return SysError("setenv", name, errno);
    }
  }
  return Error();
}

}  // namespace util

#include "util/dotenv.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "util/file.h"
#include "util/quote.h"
#include "util/syserr.h"

extern char** environ;

namespace util {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

bool IsRefChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

bool IsSeparator(char c) { return c == '=' || c == ':'; }

using Vars = std::unordered_map<std::string, std::string>;

// A value may hold earlier ones, so every line can double the text: a few
// dozen lines would expand to terabytes. This much for all values of a
// file together, far beyond any real file.
constexpr size_t kMaxExpandedBytes = 64u << 20;

// Replaces $NAME and ${NAME} with earlier values of the file (or nothing).
// "\$" yields a literal "$". With `escapes` (double quotes) "\n" and "\r"
// become line feed and carriage return and any other escaped character
// stands for itself; otherwise backslashes are kept. Nothing when the
// result would be longer than `room`.
std::optional<std::string> Expand(std::string_view raw, bool escapes, const Vars& vars,
                                  size_t room) {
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
        if (it != vars.end()) {
          if (it->second.size() > room || out.size() > room - it->second.size()) {
            return std::nullopt;
          }
          out += it->second;
        }
        p = q;
        continue;
      }
    }
    out += c;
    ++p;
  }
  if (out.size() > room) return std::nullopt;
  return out;
}

std::string_view RuneAt(std::string_view s, size_t pos) {
  size_t width = 1;
  DecodeRune(s.substr(pos), width);
  return s.substr(pos, width);
}

size_t lineOf(std::string_view src, size_t pos) {
  return 1 + static_cast<size_t>(std::count(src.begin(), src.begin() + static_cast<long>(pos), '\n'));
}

// Why the line at `nameStart` is not an assignment. Values are often
// secrets and a typo such as "API_TOKEN s3cr3t" must not put one into a
// record: the error names the line and, where the line shows one, the
// variable, never the rest of the line.
Error nameError(std::string_view src, size_t nameStart, size_t nameEnd, size_t lineEnd) {
  const std::string where = " on line " + std::to_string(lineOf(src, nameStart));
  std::string_view line = src.substr(nameStart, lineEnd - nameStart);
  size_t sep = line.find_first_of("=:");
  if (sep != std::string_view::npos) {
    std::string_view name = line.substr(0, sep);
    while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
    if (name.empty()) return Error("missing variable name" + where);
    if (std::none_of(name.begin(), name.end(), IsBlank)) {
      size_t bad = nameEnd - nameStart;
      return Error("unexpected character " + Quote(RuneAt(name, bad)) + " in variable name " +
                   Quote(name) + where);
    }
  }
  // "NAME value" is named only when a separator further on shows that the
  // line was meant as an assignment ("MY VAR=1"). Without one it is as
  // likely a value wrapped onto the next line ("  s3cr3t continued") as a
  // typo, and its first word may be part of a secret: the line number only.
  if (sep == std::string_view::npos) return Error("missing \"=\" or \":\"" + where);
  size_t next = nameEnd;
  while (next < lineEnd && IsBlank(src[next])) ++next;
  if (nameEnd > nameStart && next > nameEnd && next < lineEnd) {
    return Error("missing \"=\" or \":\" after variable name " +
                 Quote(src.substr(nameStart, nameEnd - nameStart)) + where);
  }
  return Error("missing \"=\" or \":\"" + where);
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
  size_t expanded = 0;  // bytes of all values so far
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
      return Fail(nameError(src, nameStart, nameEnd, lineEnd));
    }
    std::string name = src.substr(nameStart, nameEnd - nameStart);

    i = sep + 1;
    while (i < lineEnd && IsBlank(src[i])) ++i;
    const size_t valueStart = i;
    std::optional<std::string> value;
    if (i < n && (src[i] == '\'' || src[i] == '"')) {
      const char quote = src[i];
      size_t j = i + 1;
      // A backslash keeps the next character, a quote included, inside.
      while (j < n && src[j] != quote) j += src[j] == '\\' ? 2 : 1;
      if (j >= n) {
        return Fail("unterminated quoted value " + name + " on line " + std::to_string(lineOf(src, i)));
      }
      std::string_view raw = std::string_view(src).substr(i + 1, j - i - 1);
      value = quote == '\'' ? std::string(raw)
                             : Expand(raw, true, vars, kMaxExpandedBytes - expanded);
      // Anything after the closing quote on its line is ignored.
      i = lineEndFrom(j + 1);
    } else {
      size_t end = i;
      while (end < lineEnd && !(src[end] == '#' && end > 0 && IsBlank(src[end - 1]))) ++end;
      while (end > i && IsBlank(src[end - 1])) --end;
      value = Expand(std::string_view(src).substr(i, end - i), false, vars,
                     kMaxExpandedBytes - expanded);
      i = lineEnd;
    }
    if (!value || value->size() > kMaxExpandedBytes - expanded) {
      return Fail("value of " + name + " too long after expansion on line " +
                  std::to_string(lineOf(src, valueStart)));
    }
    expanded += value->size();
    vars[name] = *value;
    out.emplace_back(std::move(name), std::move(*value));
  }
  return out;
}

namespace {

// Adds the variables not yet present to the environment in one step:
// setenv scans the whole environment on every call, which made loading a
// file of many variables quadratic. The strings live as long as the process.
Error addMissingToEnvironment(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::unordered_set<std::string_view> present;
  std::size_t count = 0;
  for (char** e = environ; e && *e; ++e, ++count) {
    std::string_view entry = *e;
    present.insert(entry.substr(0, entry.find('=')));
  }
  // The last assignment of a name wins; the first keeps its place in the order.
  std::unordered_map<std::string_view, std::string_view> last;
  std::vector<std::string_view> order;
  for (const auto& [name, value] : pairs) {
    if (present.count(name)) continue;
    auto [it, inserted] = last.insert_or_assign(name, value);
    if (inserted) order.push_back(it->first);
  }
  if (order.empty()) return Error();

  // Never freed, never moved: `environ` and the tables built before point
  // into them.
  static auto* entries = new std::deque<std::string>;
  static auto* tables = new std::deque<std::vector<char*>>;
  std::vector<char*>& next = tables->emplace_back();
  next.reserve(count + order.size() + 1);
  for (char** e = environ; e && *e; ++e) next.push_back(*e);
  for (std::string_view name : order) {
    next.push_back(entries->emplace_back(std::string(name) + "=" + std::string(last[name])).data());
  }
  next.push_back(nullptr);
  environ = next.data();
  return Error();
}

}  // namespace

Error LoadDotEnv(const std::string& path) {
  auto text = ReadFile(path, kSmallFileMax);
  if (!text) return text.error();
  auto parsed = ParseDotEnv(*text);
  if (!parsed) return parsed.error();
  return addMissingToEnvironment(*parsed);
}

}  // namespace util

/*
 * Turns log records into single lines and writes them to one process-wide destination. Log stamps
 * a record with the current time, drops it if its level is below the minimum, lets one of the
 * three Format functions build the line and writes it, holding the mutex from the level check to
 * the end of the write. The Format functions do not use the shared State; they build the line with
 * the Append helpers, which add to the end of a string. InitLogger replaces destination, form and
 * minimum level together, and until its first call the defaults in State apply.
 */
#include "logger/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>

#include "util/fd.h"
#include "util/quote.h"

namespace logger {

namespace {

enum class Form { Default, Text, JSON };

// Standard error is the journal's stream when JOURNAL_STREAM names its
// device and inode; a terminal or a file inherited from there does not match.
bool StderrIsJournal() {
  struct stat st;
  // If fstat fails, for instance because descriptor 2 is closed, the answer is no and lines go out
  // without a priority.
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return StreamIsJournal(std::getenv("JOURNAL_STREAM"), st.st_dev, st.st_ino);
}

// The logger's settings, guarded by mu. Log reads them under one lock, so a line cannot mix the
// form of one InitLogger call with the destination of another.
struct State {
  std::mutex mu;
  Form form = Form::Default;
  Level min = Level::Info;
  std::ostream* out = nullptr;  // null: standard error
  // Records on standard error carry their syslog priority for journald.
  bool journal = StderrIsJournal();
};

// A function-local static is built on first use, and thread-safely, so code that logs during
// static initialization already finds a working logger.
State& state() {
  static State s;
  return s;
}

// Fills with zeros on the left up to width: 7 with width 3 gives 007. A longer number is written
// whole. Values must not be negative, as the zeros would land before the sign.
void AppendPadded(std::string& out, long v, int width) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  for (int pad = width - static_cast<int>(end - buf); pad > 0; --pad) out.push_back('0');
  out.append(buf, end);
}

struct LocalTime {
  std::tm tm{};
  long nanos = 0;
};

LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Integer division truncates toward zero, so a time before 1970 leaves a negative remainder.
  // Borrowing a second keeps nanos within 0 to 999999999: for -1 ns, secs 0 and frac -1 become -1
  // and 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  LocalTime lt;
  // localtime_r fills the caller's struct, so threads formatting at the same time do not share a
  // buffer.
  localtime_r(&secs, &lt.tm);
  lt.nanos = frac;
  return lt;
}

void AppendDateTime(std::string& out, const std::tm& tm, char date_sep, char between) {
  // tm_year counts from 1900 and tm_mon from 0.
  AppendPadded(out, tm.tm_year + 1900, 4);
  out.push_back(date_sep);
  AppendPadded(out, tm.tm_mon + 1, 2);
  out.push_back(date_sep);
  AppendPadded(out, tm.tm_mday, 2);
  out.push_back(between);
  AppendPadded(out, tm.tm_hour, 2);
  out.push_back(':');
  AppendPadded(out, tm.tm_min, 2);
  out.push_back(':');
  AppendPadded(out, tm.tm_sec, 2);
}

void AppendZone(std::string& out, const std::tm& tm) {
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  // The sign has to be written before labs drops it. An offset of -12600 seconds gives '-', then
  // 210 minutes, split into 03 and 30: -03:30.
  out.push_back(off < 0 ? '-' : '+');
  off = std::labs(off) / 60;
  AppendPadded(out, off / 60, 2);
  out.push_back(':');
  AppendPadded(out, off % 60, 2);
}

// RFC 3339 with exactly three fractional digits, truncated.
std::string TimeMillis(std::chrono::system_clock::time_point t) {
  LocalTime lt = ToLocal(t);
  std::string out;
  AppendDateTime(out, lt.tm, '-', 'T');
  out.push_back('.');
  AppendPadded(out, lt.nanos / 1000000, 3);
  AppendZone(out, lt.tm);
  return out;
}

// RFC 3339 with up to nine fractional digits, trailing zeros dropped.
std::string TimeNanos(std::chrono::system_clock::time_point t) {
  LocalTime lt = ToLocal(t);
  std::string out;
  AppendDateTime(out, lt.tm, '-', 'T');
  // The zero test also keeps the loop below valid: with at least one non-zero digit it stops
  // before frac is empty. 120000000 is cut to 12, while 1 stays 000000001.
  if (lt.nanos != 0) {
    std::string frac;
    AppendPadded(frac, lt.nanos, 9);
    while (frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  AppendZone(out, lt.tm);
  return out;
}

void AppendDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[32];
  // Without a precision, to_chars writes the shortest text that reads back as the same double,
  // whatever the locale. That fits in 32 characters, so ec is not looked at.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, end);
}

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += util::Quote(s);
  } else {
    out.append(s);
  }
}

void AppendTextValue(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Value::Nil>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendTextString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          AppendDouble(out, x);
        } else {
          // Only the signed and unsigned 64-bit integers get here; each has its own to_string
          // overload, so large unsigned values do not turn negative.
          out += std::to_string(x);
        }
      },
      v.storage());
}

void AppendTextAttrs(std::string& out, const std::vector<Attr>& attrs) {
  for (const Attr& a : attrs) {
    out.push_back(' ');
    // Keys follow the same quoting rule as values, so a blank or '=' in a key cannot be taken for
    // the end of it.
    AppendTextString(out, a.key);
    out.push_back('=');
    AppendTextValue(out, a.value);
  }
}

// Control characters, other non-printable characters or invalid UTF-8.
bool HasNonPrintable(std::string_view s) {
  while (!s.empty()) {
    std::size_t width;
    char32_t r = util::DecodeRune(s, width);
    // An invalid byte is told by U+FFFD together with width 1. A U+FFFD really present in the text
    // takes three bytes and is left to IsPrint.
    if ((r == 0xFFFD && width == 1) || !util::IsPrint(r)) return true;
    s.remove_prefix(width);
  }
  return false;
}

constexpr char kHex[] = "0123456789abcdef";

// JSON string escaping: quotes, backslash and control characters escaped,
// invalid UTF-8 replaced by U+FFFD, line and paragraph separators escaped.
void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      s.remove_prefix(1);
      continue;
    }
    std::size_t width;
    char32_t r = util::DecodeRune(s, width);
    if (r == 0xFFFD && width == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, width));
    }
    s.remove_prefix(width);
  }
  out.push_back('"');
}

void AppendJSONValue(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Value::Nil>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendJSONString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no number for NaN or the infinities, so these go out as strings, such as
          // "+Inf".
          if (std::isfinite(x)) {
            AppendDouble(out, x);
          } else {
            std::string text;
            AppendDouble(text, x);
            AppendJSONString(out, text);
          }
        } else {
          out += std::to_string(x);
        }
      },
      v.storage());
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a value that is none of the enumerators, which a cast can produce.
  return "INFO";
}

bool StreamIsJournal(const char* journalStream, std::uint64_t dev, std::uint64_t ino) {
  if (!journalStream) return false;
  std::string_view v(journalStream);
  std::size_t colon = v.find(':');
  if (colon == std::string_view::npos) return false;
  // Accepts decimal digits only and demands that they fill the whole part. from_chars skips no
  // blanks and takes no '+', and an overflow sets ec. "2049:131:" is split at its first colon, and
  // the second part, "131:", fails for the character left over.
  auto number = [](std::string_view s, std::uint64_t& out) {
    if (s.empty()) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
  };
  std::uint64_t d = 0, i = 0;
  return number(v.substr(0, colon), d) && number(v.substr(colon + 1), i) && d == dev && i == ino;
}

std::string_view PriorityPrefix(Level level) {
  switch (level) {
    case Level::Debug: return "<7>";
    case Level::Info: return "<6>";
    case Level::Warn: return "<4>";
    case Level::Error: return "<3>";
  }
  return "<6>";
}

bool NeedsQuoting(std::string_view s) {
  // An empty value is written as "", so that it shows as a value.
  if (s.empty()) return true;
  for (char c : s) {
    if (c == ' ' || c == '=' || c == '"') return true;
  }
  return HasNonPrintable(s);
}

std::string FormatText(const Record& r) {
  std::string out;
  out.reserve(128);
  out += "time=";
  out += TimeMillis(r.time);
  out += " level=";
  out += LevelName(r.level);
  out += " source=";
  // File and line are joined before the quoting test, so a path with a blank is quoted as one
  // value, line number included.
  AppendTextString(out, std::string(r.source.file_name()) + ":" + std::to_string(r.source.line()));
  out += " msg=";
  AppendTextString(out, r.message);
  AppendTextAttrs(out, r.attrs);
  out.push_back('\n');
  return out;
}

std::string FormatJSON(const Record& r) {
  std::string out;
  out.reserve(192);
  out += "{\"time\":";
  AppendJSONString(out, TimeNanos(r.time));
  out += ",\"level\":";
  AppendJSONString(out, LevelName(r.level));
  out += ",\"source\":{\"function\":";
  AppendJSONString(out, r.source.function_name());
  out += ",\"file\":";
  AppendJSONString(out, r.source.file_name());
  out += ",\"line\":";
  out += std::to_string(r.source.line());
  out += "},\"msg\":";
  AppendJSONString(out, r.message);
  // Attributes become members of the top-level object, in the order given.
  for (const Attr& a : r.attrs) {
    out.push_back(',');
    AppendJSONString(out, a.key);
    out.push_back(':');
    AppendJSONValue(out, a.value);
  }
  out += "}\n";
  return out;
}

std::string FormatDefault(const Record& r) {
  LocalTime lt = ToLocal(r.time);
  std::string out;
  AppendDateTime(out, lt.tm, '/', ' ');
  out.push_back(' ');
  out += LevelName(r.level);
  out.push_back(' ');
  // The message may hold a command-line argument: a line feed in it must
  // not start what looks like a record of its own.
  if (HasNonPrintable(r.message)) {
    out += util::Quote(r.message);
  } else {
    out += r.message;
  }
  AppendTextAttrs(out, r.attrs);
  out.push_back('\n');
  return out;
}

// The stream is not owned: it must outlive its use here, until another call replaces it.
void InitLogger(std::ostream* out, bool debug) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.out = out;
  // Worked out again on each call, since descriptor 2 or JOURNAL_STREAM may have changed since the
  // last one.
  s.journal = out == nullptr && StderrIsJournal();
  s.form = debug ? Form::JSON : Form::Text;
  s.min = debug ? Level::Debug : Level::Info;
}

// The answer may be out of date once the lock is released, which is why Log tests the level again.
bool Enabled(Level level) {
  State& s = state();
  std::lock_guard lock(s.mu);
  return level >= s.min;
}

void Log(Level level, std::string_view message, std::source_location source,
         std::vector<Attr> attrs) {
  Record r{std::chrono::system_clock::now(), level, std::string(message), source,
           std::move(attrs)};
  State& s = state();
  // Held until the line is written, so that lines from different threads do not mix.
  std::lock_guard lock(s.mu);
  if (level < s.min) return;
  std::string line;
  // The prefix has to open the line; the cases below append to it.
  if (s.out == nullptr && s.journal) line = PriorityPrefix(level);
  switch (s.form) {
    case Form::Default: line += FormatDefault(r); break;
    case Form::Text: line += FormatText(r); break;
    case Form::JSON: line += FormatJSON(r); break;
  }
  if (s.out) {
    s.out->write(line.data(), static_cast<std::streamsize>(line.size()));
    s.out->flush();
  } else {
    // Nowhere left to report a failure to.
    (void)util::WriteAll(STDERR_FILENO, line);
  }
}

}  // namespace logger

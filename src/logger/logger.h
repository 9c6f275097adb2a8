// Structured logging: one process-wide logger writing one record per line to
// standard error, as key=value text (INFO and above) or, with debug on, as
// JSON (DEBUG and above). Every module logs through the functions below:
//
//   logger::Info("resolved customer URLs", "prometheus", host, "puppet_server", server);
//   logger::Error("unable to run puppet apply", "error", err);
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <ostream>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "util/error.h"

namespace logger {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

std::string_view LevelName(Level level);

// An attribute's value, typed so that each form writes it properly.
class Value {
 public:
  // An absent error: "<nil>" in text, null in JSON.
  struct Nil {};
  using Storage = std::variant<Nil, std::string, std::int64_t, std::uint64_t, double, bool>;

  Value() = default;
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T n) : v_(static_cast<std::int64_t>(n)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T n) : v_(static_cast<std::uint64_t>(n)) {}
  Value(double d) : v_(d) {}
  // Errors are written as their text; no error as nil/null.
  Value(const util::Error& e) {
    if (e) v_ = e.Text();
  }

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

struct Attr {
  std::string key;
  Value value;
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string message;
  std::source_location source;
  std::vector<Attr> attrs;
};

// The three line forms, each with its trailing newline. Pure, for tests.
std::string FormatText(const Record& r);
std::string FormatJSON(const Record& r);
std::string FormatDefault(const Record& r);

// The quoting rule of the text form: bare unless empty or holding a blank,
// "=", a double quote or a non-printable character.
bool NeedsQuoting(std::string_view s);

// Whether JOURNAL_STREAM's value ("DEVICE:INODE", in decimal) names the file
// with this device and inode number: then standard error is the journal.
bool StreamIsJournal(const char* journalStream, std::uint64_t dev, std::uint64_t ino);

// The syslog priority journald reads at the start of a line: "<3>" for
// ERROR, "<4>" WARN, "<6>" INFO, "<7>" DEBUG.
std::string_view PriorityPrefix(Level level);

// Builds the process-wide logger. `out` null means standard error. With
// `debug` records are JSON from DEBUG up, otherwise text from INFO up.
// When standard error is the journal's stream, each line there starts with
// the record's priority. Until this runs, records use the default form
// (date, time, level, message).
void InitLogger(std::ostream* out, bool debug);

// Whether a record of this level would be written now.
bool Enabled(Level level);

void Log(Level level, std::string_view message, std::source_location source,
         std::vector<Attr> attrs);

// The message plus the place of the logging statement.
struct Message {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Message(const S& text, std::source_location source = std::source_location::current())
      : text(text), source(source) {}
  std::string_view text;
  std::source_location source;
};

namespace detail {
inline void Collect(std::vector<Attr>&) {}
template <class K, class V, class... Rest>
void Collect(std::vector<Attr>& out, K&& key, V&& value, Rest&&... rest) {
  out.push_back(Attr{std::string(std::forward<K>(key)), Value(std::forward<V>(value))});
  Collect(out, std::forward<Rest>(rest)...);
}
template <class... KV>
void Emit(Level level, const Message& m, KV&&... kv) {
  static_assert(sizeof...(KV) % 2 == 0, "attributes come as key, value pairs");
  if (!Enabled(level)) return;
  std::vector<Attr> attrs;
  attrs.reserve(sizeof...(KV) / 2);
  Collect(attrs, std::forward<KV>(kv)...);
  Log(level, m.text, m.source, std::move(attrs));
}
}  // namespace detail

template <class... KV>
void Debug(Message m, KV&&... kv) {
  detail::Emit(Level::Debug, m, std::forward<KV>(kv)...);
}
template <class... KV>
void Info(Message m, KV&&... kv) {
  detail::Emit(Level::Info, m, std::forward<KV>(kv)...);
}
template <class... KV>
void Warn(Message m, KV&&... kv) {
  detail::Emit(Level::Warn, m, std::forward<KV>(kv)...);
}
template <class... KV>
void Error(Message m, KV&&... kv) {
  detail::Emit(Level::Error, m, std::forward<KV>(kv)...);
}

}  // namespace logger

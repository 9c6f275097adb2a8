// The project's error value: a message, an optional cause, and wrapping that
// keeps the cause reachable. A default-constructed Error is "no error".
// Both Error and Expected must be looked at: a call that drops one does not
// compile. Where dropping is right, util::Ignore says so.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace util {

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;
  // A new error with this text and no cause.
  explicit Error(std::string message);

  // Wraps `cause`: `format` holds "%w" where the cause's text goes, e.g.
  // Error::Wrap("unable to load env: %w", err). Without "%w" the cause's text
  // is appended after ": ". Wrapping no error yields no error.
  static Error Wrap(std::string_view format, const Error& cause);

  // An error whose whole text is `text`, taken literally (it may hold data
  // such as a command line), with `cause` kept reachable. Wrapping no error
  // yields no error.
  static Error WithCause(std::string text, const Error& cause);

  explicit operator bool() const { return node_ != nullptr; }
  // The full text, causes included; empty for no error.
  const std::string& Text() const;
  // The directly wrapped error, or no error.
  Error Cause() const;
  // True when `target` is this error or any error it wraps, by identity:
  // a fixed error value is recognised through any depth of wrapping.
  bool Is(const Error& target) const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// The result of an operation that yields a T or fails: std::expected, made
// [[nodiscard]] as a type (an alias cannot carry the attribute).
template <class T>
class [[nodiscard]] Expected : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Expected() = default;
  Expected(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};

// Drops a result on purpose, where nothing is left to do with a failure (a
// best-effort step whose error is already logged or harmless). The caller
// says why in a comment beside it.
inline void Ignore(const Error&) {}
template <class T>
void Ignore(const Expected<T>&) {}

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace util

// The project's error value: a message, an optional cause, and wrapping that
// keeps the cause reachable. A default-constructed Error is "no error".
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace util {

class Error {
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

// The result of an operation that yields a T or fails.
template <class T>
using Expected = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace util

/*
 * An error is a pointer to an immutable node that points to its cause, so wrapping puts one new
 * node in front and copies share the whole chain. A null pointer stands for no error.
 */
#include "util/error.h"

namespace util {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error Error::Wrap(std::string_view format, const Error& cause) {
  if (!cause) return Error();
  std::string text;
  // Only the first "%w" is replaced; a later one stays in the text as written.
  auto pos = format.find("%w");
  if (pos == std::string_view::npos) {
    text.append(format).append(": ").append(cause.Text());
  } else {
    text.append(format.substr(0, pos)).append(cause.Text()).append(format.substr(pos + 2));
  }
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

Error Error::WithCause(std::string text, const Error& cause) {
  if (!cause) return Error();
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

const std::string& Error::Text() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // No error matches only no error, never the end of a chain.
  if (!target) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace util

// The lines of a text, read in place: a command's output, a /proc file.
//
//   for (std::string_view line : util::Lines(output)) ...
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace util {

// Each line without its "\n". A last line needs no newline, a newline at the
// end starts no further line, and an empty text has none: "a\n\nb\n" is "a",
// "", "b". With DropCR a "\r" before the newline goes too, for text that may
// come with CRLF line ends; otherwise it stays part of the line.
class Lines {
 public:
  enum Mode { KeepCR, DropCR };

  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using iterator_concept = std::input_iterator_tag;

    iterator(std::string_view rest, Mode mode) : rest_(rest), mode_(mode) { next(); }
    std::string_view operator*() const { return line_; }
    iterator& operator++() {
      next();
      return *this;
    }
    void operator++(int) { next(); }
    bool operator==(std::default_sentinel_t) const { return done_; }

   private:
    void next() {
      if (rest_.empty()) {
        done_ = true;
        return;
      }
      std::size_t nl = rest_.find('\n');
      line_ = rest_.substr(0, nl);
      rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
      if (mode_ == DropCR && line_.ends_with('\r')) line_.remove_suffix(1);
    }

    std::string_view rest_;
    std::string_view line_;
    Mode mode_;
    bool done_ = false;
  };

  explicit Lines(std::string_view text, Mode mode = KeepCR) : text_(text), mode_(mode) {}
  iterator begin() const { return iterator(text_, mode_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::string_view text_;
  Mode mode_;
};

}  // namespace util

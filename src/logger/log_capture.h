// For tests: collects the text records logged while it lives.
#pragma once

#include <sstream>
#include <string>

#include "logger/logger.h"

namespace logger {

class LogCapture {
 public:
  explicit LogCapture(bool debug = false) { InitLogger(&out_, debug); }
  ~LogCapture() { InitLogger(nullptr, false); }
  std::string Text() const { return out_.str(); }
  void Clear() { out_.str(""); }

 private:
  std::ostringstream out_;
};

}  // namespace logger

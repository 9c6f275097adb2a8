// A small metric registry for the node exporter's textfile collector: gauge
// vectors only, written in the Prometheus text exposition format.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace metrics {

// A gauge family with variable labels; one series per distinct label values.
class GaugeVec {
 public:
  GaugeVec(std::string name, std::string help, std::vector<std::string> labelNames);

  // Sets the series with these label values (one per label name, in order).
  util::Error Set(const std::vector<std::string>& labelValues, double value);
  // The family in the text format; empty when it has no series.
  std::string Text() const;

  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::string help_;
  std::vector<std::string> labelNames_;
  mutable std::mutex mu_;
  // Keyed by label values, so the series come out ordered by them.
  std::map<std::vector<std::string>, double> series_;
};

// Holds gauge families and writes them all, ordered by name.
class Registry {
 public:
  // The family stays owned by the registry and lives as long as it does.
  GaugeVec& NewGaugeVec(std::string name, std::string help, std::vector<std::string> labelNames);
  std::string Text() const;

 private:
  std::vector<std::unique_ptr<GaugeVec>> families_;
};

// A label value as the text format quotes it: backslash, double quote and
// line feed escaped; invalid UTF-8 replaced by U+FFFD, which parsers reject.
std::string EscapeLabelValue(std::string_view v);
// A HELP text: backslash and line feed escaped.
std::string EscapeHelp(std::string_view v);
// A sample value: integers plainly, "NaN", "+Inf", "-Inf", else shortest form.
std::string FormatValue(double v);

// Writes the registry to `path` through a temporary file in the same
// directory, mode 0644, renamed over the old file in one step. On failure the
// temporary file is removed and the old file is left as it was.
util::Error WriteMetricsFile(const Registry& registry, const std::string& path);
// The same for text already in the exposition format.
util::Error WriteMetricsText(const std::string& text, const std::string& path);

}  // namespace metrics

/*
 * Keeps gauge values in memory, renders them as Prometheus text and hands that text to a file
 * writer. A registry creates the families and callers set values through the references it
 * returns. Registry::Text joins what each family renders under its own lock, so the result is no
 * single snapshot: a Set on a later family can still land while an earlier one is being rendered.
 * Both write functions take the same path, with the text complete before the temporary file is
 * created.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "util/atomicfile.h"
#include "util/fd.h"
#include "util/quote.h"

namespace metrics {

GaugeVec::GaugeVec(std::string name, std::string help, std::vector<std::string> labelNames)
    : name_(std::move(name)), help_(std::move(help)), labelNames_(std::move(labelNames)) {}

util::Error GaugeVec::Set(const std::vector<std::string>& labelValues, double value) {
  // Text() indexes a series' values by label position, so every stored key must have exactly one
  // value per label name.
  if (labelValues.size() != labelNames_.size()) {
    return util::Error(name_ + ": " + std::to_string(labelValues.size()) + " label values for " +
                       std::to_string(labelNames_.size()) + " labels");
  }
  std::lock_guard lock(mu_);
  series_[labelValues] = value;
  return util::Error();
}

std::string GaugeVec::Text() const {
  std::lock_guard lock(mu_);
  // With no series the HELP and TYPE lines are left out too.
  if (series_.empty()) return "";
  std::string out = "# HELP " + name_ + " " + EscapeHelp(help_) + "\n";
  out += "# TYPE " + name_ + " gauge\n";
  for (const auto& [values, value] : series_) {
    out += name_;
    if (!labelNames_.empty()) {
      out += '{';
      for (size_t k = 0; k < labelNames_.size(); ++k) {
        if (k) out += ',';
        out += labelNames_[k] + "=\"" + EscapeLabelValue(values[k]) + "\"";
      }
      out += '}';
    }
    out += ' ' + FormatValue(value) + '\n';
  }
  return out;
}

GaugeVec& Registry::NewGaugeVec(std::string name, std::string help,
                                std::vector<std::string> labelNames) {
  // Each family is its own heap object, so references returned earlier stay valid when the vector
  // grows.
  families_.push_back(
      std::make_unique<GaugeVec>(std::move(name), std::move(help), std::move(labelNames)));
  return *families_.back();
}

std::string Registry::Text() const {
  std::vector<const GaugeVec*> sorted;
  sorted.reserve(families_.size());
  for (const auto& f : families_) sorted.push_back(f.get());
  // Stable, so families sharing a name keep their order of creation.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const GaugeVec* a, const GaugeVec* b) { return a->Name() < b->Name(); });
  std::string out;
  for (const auto* f : sorted) out += f->Text();
  return out;
}

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  while (!v.empty()) {
    size_t width = 1;
    char32_t r = util::DecodeRune(v, width);
    // U+FFFD can also be in the input itself; only when its three bytes are absent was the
    // sequence a bad one.
    if (r == 0xFFFD && !v.starts_with("\xEF\xBF\xBD")) {
      out += "\xEF\xBF\xBD";
    } else if (v[0] == '\\') {
      out += "\\\\";
    } else if (v[0] == '"') {
      out += "\\\"";
    } else if (v[0] == '\n') {
      out += "\\n";
    } else {
      out.append(v.substr(0, width));
    }
    v.remove_prefix(width);
  }
  return out;
}

std::string EscapeHelp(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatValue(double v) {
  // to_chars would spell these "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

util::Error WriteMetricsFile(const Registry& registry, const std::string& path) {
  return WriteMetricsText(registry.Text(), path);
}

util::Error WriteMetricsText(const std::string& text, const std::string& path) {
  auto tmp = util::AtomicFile::Create(path);
  if (!tmp) return tmp.error();
  // A failed write returns here and never reaches Commit.
  if (int e = util::WriteAll(tmp->Fd(), text)) return tmp->Fail("write", e);
  // The mode is set explicitly so that the process umask does not matter.
  return tmp->Commit(0644);
}

}  // namespace metrics

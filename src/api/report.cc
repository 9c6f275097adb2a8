// The summary of the agent's last-run report. The report is a large YAML
// document (a tagged Ruby object with hundreds of keys and deep nesting);
// only three top-level scalars are wanted, so the document is walked as a
// stream of events instead of being built into a tree.

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <absl/time/time.h>

#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "api/internal.h"
#include "api/velmora.h"
#include "util/file.h"

namespace api {

namespace {

// Thrown from the handler to stop at the first unusable value.
struct ReportShapeError {
  std::string text;
};

// The node kinds as YAML's core schema names them, for messages.
constexpr const char* kMap = "!!map";
constexpr const char* kSeq = "!!seq";

class ReportHandler final : public YAML::EventHandler {
 public:
  explicit ReportHandler(PuppetLastRunReport& out) : out_(out) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t) override { Leaf(std::nullopt, "", true); }

  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      // An alias of a mapping or sequence: a collection as far as values go.
      Collection(kMap);
      Leave();
    } else {
      Leaf(it->second.value, it->second.tag, false);
    }
  }

  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = Scalar{tag, value};
    Leaf(value, tag, false);
  }

  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    Collection(kSeq);
  }
  void OnSequenceEnd() override { Leave(); }

  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    if (depth_ == 0) {
      // The document itself: the report's mapping, whatever its tag.
      depth_ = 1;
      return;
    }
    Collection(kMap);
  }
  void OnMapEnd() override { Leave(); }

 private:
  struct Scalar {
    std::string tag;
    std::string value;
  };
  enum class Key { None, Time, Status, TransactionCompleted };

  // A scalar or null node.
  void Leaf(const std::optional<std::string>& value, const std::string& tag, bool isNull) {
    if (depth_ == 0) {
      // The document is a lone scalar: only an empty one is acceptable.
      if (!isNull) throw ReportShapeError{"cannot unmarshal !!str into the report: not a mapping"};
      return;
    }
    if (depth_ != 1) return;
    if (expectKey_) {
      key_ = Key::None;
      if (value) {
        if (*value == "time") key_ = Key::Time;
        if (*value == "status") key_ = Key::Status;
        if (*value == "transaction_completed") key_ = Key::TransactionCompleted;
      }
      expectKey_ = false;
      return;
    }
    expectKey_ = true;
    if (isNull || !value) return;  // null leaves the member empty
    switch (key_) {
      case Key::Time:
        out_.Time = *value;
        break;
      case Key::Status:
        out_.Status = *value;
        break;
      case Key::TransactionCompleted:
        out_.TransactionCompleted = ParseBool(*value, tag);
        break;
      case Key::None:
        break;
    }
  }

  // The start of a mapping or sequence below the document.
  void Collection(const char* kind) {
    if (depth_ == 0) throw ReportShapeError{std::string("cannot unmarshal ") + kind +
                                            " into the report: not a mapping"};
    if (depth_ == 1) {
      if (expectKey_) {
        key_ = Key::None;  // a complex key is never one of ours
      } else if (key_ != Key::None) {
        throw ReportShapeError{std::string("cannot unmarshal ") + kind + " into " + KeyName() +
                               " of type " + (key_ == Key::TransactionCompleted ? "bool" : "string")};
      }
    }
    ++depth_;
  }

  void Leave() {
    --depth_;
    if (depth_ == 1) expectKey_ = !expectKey_;
  }

  const char* KeyName() const {
    switch (key_) {
      case Key::Time:
        return "\"time\"";
      case Key::Status:
        return "\"status\"";
      case Key::TransactionCompleted:
        return "\"transaction_completed\"";
      case Key::None:
        break;
    }
    return "\"\"";
  }

  // YAML booleans, in the 1.2 and the older yes/no/on/off forms. A quoted
  // scalar is a string, never a boolean.
  static bool ParseBool(const std::string& v, const std::string& tag) {
    if (tag == "?" || tag == "tag:yaml.org,2002:bool" || tag == "!!bool") {
      static const char* const kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES",
                                          "on",   "On",   "ON",   "y",   "Y"};
      static const char* const kFalse[] = {"false", "False", "FALSE", "no", "No", "NO",
                                           "off",   "Off",   "OFF",   "n",  "N"};
      for (const char* t : kTrue) {
        if (v == t) return true;
      }
      for (const char* f : kFalse) {
        if (v == f) return false;
      }
    }
    throw ReportShapeError{"cannot unmarshal !!str `" + v.substr(0, 64) +
                           "` into \"transaction_completed\" of type bool"};
  }

  PuppetLastRunReport& out_;
  std::map<YAML::anchor_t, Scalar> anchors_;
  int depth_ = 0;
  bool expectKey_ = true;
  Key key_ = Key::None;
};

}  // namespace

util::Expected<PuppetLastRunReport> parseLastRunReport(std::string_view yaml) {
  PuppetLastRunReport report;
  try {
    std::istringstream in{std::string(yaml)};
    YAML::Parser parser(in);
    ReportHandler handler(report);
    parser.HandleNextDocument(handler);  // only the first document counts
  } catch (const ReportShapeError& e) {
    return util::Fail("yaml: " + e.text);
  } catch (const YAML::Exception& e) {
    return util::Fail("yaml: " + std::string(e.what()));
  } catch (const std::exception& e) {
    return util::Fail("yaml: " + std::string(e.what()));
  }
  return report;
}

util::Expected<std::string> encodeLastRunReport(const PuppetLastRunReport& report) {
  try {
    nlohmann::ordered_json j;
    j["time"] = report.Time;
    j["status"] = report.Status;
    j["transaction_completed"] = report.TransactionCompleted;
    j["is_last_run_yaml_file_not_present"] = report.IsLastRunYamlFileNotPresent;
    // Bytes that are not UTF-8 go out as U+FFFD rather than failing.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return util::Fail(e.what());
  }
}

std::optional<std::string> LastRunReportTime() {
  auto data = util::ReadFile(kLastRunReportPath, util::kLargeFileMax);
  if (!data) return std::nullopt;
  auto report = parseLastRunReport(*data);
  if (!report) return std::nullopt;
  return report->Time;
}

std::optional<std::chrono::system_clock::time_point> ParseReportTime(std::string_view text) {
  static const char* const kForms[] = {"%Y-%m-%dT%H:%M:%E*S%Ez", "%Y-%m-%d %H:%M:%E*S %Ez",
                                       "%Y-%m-%dT%H:%M:%E*SZ", "%Y-%m-%d %H:%M:%E*SZ"};
  for (const char* form : kForms) {
    absl::Time t;
    std::string err;
    if (absl::ParseTime(form, std::string(text), &t, &err)) return absl::ToChronoTime(t);
  }
  return std::nullopt;
}

}  // namespace api

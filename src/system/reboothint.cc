/*
 * Turns a distribution family's own reboot signal into an optional RebootHint with three outcomes:
 * due, not due, or no answer. AskRebootHint picks one probe by family, and a probe that gets no
 * usable answer logs at debug level and returns empty instead of guessing. LogRebootHint is a
 * separate step for the caller, who must first check that there is a hint.
 */
#include "system/reboothint.h"

#include <algorithm>
#include <string_view>

#include "logger/logger.h"
#include "util/file.h"
#include "util/lines.h"

namespace sys {

namespace {

// Strips both ends, "\r" included, so CRLF text works. The result is a view into `s` and must not
// outlive its storage.
std::string_view trimmed(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e + 1 - b);
}

// Each non-blank line once, in order; `prefix`, when given, must start it
// and is dropped.
std::vector<std::string> namedLines(std::string_view text, std::string_view prefix = {}) {
  std::vector<std::string> out;
  for (std::string_view line : util::Lines(text)) {
    // Trimming comes before the prefix test because dnf indents its bullets: "  * glibc" becomes
    // "* glibc", then "glibc". Prose lines fail the test; with the default empty prefix every line
    // passes it.
    line = trimmed(line);
    if (!line.starts_with(prefix)) continue;
    line = trimmed(line.substr(prefix.size()));
    if (line.empty()) continue;
    if (std::find(out.begin(), out.end(), line) == out.end()) out.emplace_back(line);
  }
  return out;
}

std::optional<RebootHint> askDnf(shell::Runner& runner) {
  const shell::Result r = runner.Capture(kDnfNeedsRestarting);
  RebootHint hint{false, kDnfNeedsRestarting, {}};
  // On success the output is not parsed, so Named stays empty.
  if (r.Succeeded()) return hint;
  // dnf also exits 1 for a command it does not know (no dnf-plugins-core):
  // a reboot is due only when packages are named.
  hint.Named = namedByNeedsRestarting(r.Output);
  if (r.ExitCode() == 1 && !hint.Named.empty()) {
    hint.Recommended = true;
    return hint;
  }
  logger::Debug("could not ask the distribution whether to reboot", "command",
                kDnfNeedsRestarting, "error", r.Err);
  return std::nullopt;
}

std::optional<RebootHint> askZypper(shell::Runner& runner) {
  const shell::Result r = runner.Quiet(kZypperNeedsRebooting);
  if (r.Succeeded()) return RebootHint{false, kZypperNeedsRebooting, {}};
  // Any other failure, such as exit 1 from a zypper without this command, counts as no answer, not
  // as "no reboot due".
  if (r.ExitCode() == 102) return RebootHint{true, kZypperNeedsRebooting, {}};
  logger::Debug("could not ask the distribution whether to reboot", "command",
                kZypperNeedsRebooting, "error", r.Err);
  return std::nullopt;
}

std::optional<RebootHint> askDebian(const std::string& file) {
  auto flag = util::ReadFile(file, util::kSmallFileMax);
  if (!flag) {
    // Only a missing flag file means no reboot is due; any other read error leaves the question
    // open.
    if (flag.error().Is(util::ErrNotExist)) return RebootHint{false, file, {}};
    logger::Debug("could not ask the distribution whether to reboot", "file", file, "error",
                  flag.error());
    return std::nullopt;
  }
  RebootHint hint{true, file, {}};
  // The list of packages is a courtesy: without it the flag still counts.
  if (auto pkgs = util::ReadFile(file + ".pkgs", util::kSmallFileMax)) {
    hint.Named = namedLines(*pkgs);
  }
  return hint;
}

}  // namespace

std::vector<std::string> namedByNeedsRestarting(const std::string& output) {
  return namedLines(output, "* ");
}

std::optional<RebootHint> AskRebootHint(const Distribution& distribution, shell::Runner& runner,
                                        const std::string& rebootRequiredFile) {
  switch (distribution.family()) {
    case Family::Debian: return askDebian(rebootRequiredFile);
    case Family::RedHat: return askDnf(runner);
    case Family::Suse: return askZypper(runner);
    case Family::Turris:
    case Family::None: break;
  }
  return std::nullopt;
}

void LogRebootHint(const RebootHint& hint) {
  if (!hint.Recommended) return;
  std::string named;
  // Puts the separator before every name but the first: {"glibc", "dbus"} gives "glibc, dbus".
  for (const std::string& n : hint.Named) named += (named.empty() ? "" : ", ") + n;
  if (named.empty()) {
    logger::Warn("the distribution recommends a reboot", "source", hint.Source);
  } else {
    logger::Warn("the distribution recommends a reboot", "source", hint.Source, "packages", named);
  }
}

}  // namespace sys

#include "system/dpkg.h"

#include <algorithm>
#include <string>

#include "logger/logger.h"
#include "system/words.h"
#include "util/dir.h"
#include "util/file.h"
#include "util/lines.h"

namespace sys {

namespace {

constexpr const char* kConfigureAll = "dpkg --configure -a";
// "-y" answers apt-get's questions, so the repair does not wait for someone to confirm it.
constexpr const char* kFixBroken = "apt-get -f install -y";

bool allDigits(std::string_view s) {
  // The check for empty is needed because all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// dpkg's package names: a lower-case letter or digit, then letters, digits,
// "+", "-" and "."; an architecture may follow after ":".
bool isPackageName(std::string_view s) {
  // Without a ":" find gives npos and the whole string is the name. "libc6:amd64" gives "libc6",
  // and ":amd64" an empty name, which is refused.
  std::string_view name = s.substr(0, s.find(':'));
  if (name.empty() || !((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= '0' && name[0] <= '9'))) {
    return false;
  }
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' ||
          c == ':')) {
      return false;
    }
  }
  return true;
}

void addOnce(std::vector<std::string>& names, std::string_view name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ' ';
    out += n;
  }
  return out;
}

// The result is a view into the caller's text and lives only as long as that does.
std::string_view trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\r");
  // A string of blanks only must return here, since substr would throw if given npos as its start.
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The third word of a Status field's value is the state, the second the
// error flag.
bool unfinishedStatus(std::string_view value) {
  const std::vector<std::string_view> w = Words(value);
  // A value without exactly three words counts as finished. "install ok unpacked" is unfinished,
  // "install ok installed" is not.
  if (w.size() != 3) return false;
  // Checked before the state, so a package flagged this way counts as unfinished even when its
  // state is "installed".
  if (w[1].find("reinstreq") != std::string_view::npos) return true;
  static constexpr std::string_view kUnfinished[] = {"half-installed", "unpacked", "half-configured",
                                                     "triggers-awaited", "triggers-pending"};
  return std::find(std::begin(kUnfinished), std::end(kUnfinished), w[2]) != std::end(kUnfinished);
}

// A command that did not succeed: its run error, or how it ended.
util::Error failure(const shell::Result& r) { return r.Err ? r.Err : r.End.Err(); }

}  // namespace

bool DpkgInterrupted(const std::string& adminDir) {
  const std::string dir = adminDir + "/updates";
  util::DirReader d(dir);
  if (!d.Opened()) return false;
  while (const dirent* e = d.Next()) {
    // dpkg's journal entries are numbered; "tmp.i" is one being written.
    if (allDigits(e->d_name)) return true;
  }
  if (d.Err()) {
    // Finishing a configuration that is complete changes nothing; leaving
    // an interrupted one would make the upgrade refuse to run.
    logger::Warn("could not read dpkg's journal, finishing its configuration to be safe", "error",
                 d.Err());
    return true;
  }
  return false;
}

std::vector<std::string> ParseDpkgAudit(std::string_view output) {
  std::vector<std::string> names;
  for (std::string_view line : util::Lines(output)) {
    // " name   summary": the package lines are the indented ones.
    if (line.empty() || (line[0] != ' ' && line[0] != '\t')) continue;
    line = trim(line);
    std::string_view first = line.substr(0, line.find_first_of(" \t"));
    if (isPackageName(first)) addOnce(names, first);
  }
  return names;
}

std::vector<std::string> UnfinishedPackages(std::string_view status) {
  std::vector<std::string> names;
  std::string_view package;
  bool unfinished = false;
  auto endStanza = [&] {
    if (unfinished && !package.empty()) addOnce(names, package);
    package = {};
    unfinished = false;
  };
  for (std::string_view line : util::Lines(status, util::Lines::DropCR)) {
    if (trim(line).empty()) {
      endStanza();
      continue;
    }
    if (line[0] == ' ' || line[0] == '\t') continue;  // a field's continuation
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view field = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (field == "Package") {
      package = value;
    } else if (field == "Status") {
      unfinished = unfinishedStatus(value);
    }
  }
  endStanza();
  return names;
}

util::Error RecoverInterruptedDpkg(shell::Runner& runner, const std::string& adminDir) {
  if (DpkgInterrupted(adminDir)) {
    // Only for the record: its exit status says whether it found anything.
    const shell::Result audit = runner.Capture("dpkg --audit");
    logger::Warn("dpkg was interrupted by an earlier run, finishing the configuration of its packages",
                 "packages", join(ParseDpkgAudit(audit.Output)));
    if (util::Error err = failure(runner.Run(kConfigureAll))) {
      logger::Error("failed to finish the configuration of the interrupted packages", "command",
                    kConfigureAll, "error", err);
      // Leaves before the status check, so apt-get is not started while dpkg's own configuration
      // has failed.
      return util::Error::Wrap("failed to finish the configuration of the interrupted packages: %w",
                               err);
    }
  }

  // What apt-get upgrade would stop at with unmet dependencies: packages
  // unpacked but never configured, also without an interruption (a
  // "dpkg -i" with a dependency missing).
  auto status = util::ReadFile(adminDir + "/status", util::kLargeFileMax);
  if (!status) {
    logger::Warn("could not read dpkg's status file, not looking for packages that are not fully installed",
                 "error", status.error());
    // Reported as success: the caller goes on as if there were nothing to repair.
    return {};
  }
  const std::vector<std::string> unfinished = UnfinishedPackages(*status);
  if (unfinished.empty()) return {};
  logger::Warn("dpkg lists packages that are not fully installed, repairing them", "packages",
               join(unfinished));
  if (util::Error err = failure(runner.Run(kFixBroken))) {
    logger::Error("failed to repair the packages that are not fully installed", "command", kFixBroken,
                  "error", err);
    return util::Error::Wrap("failed to repair the packages that are not fully installed: %w", err);
  }
  return {};
}

}  // namespace sys

/*
 * Finds processes that still execute replaced system files and names the service each belongs to.
 * ScanRestartNeeded walks the numeric entries under the proc root and asks staleFiles for replaced
 * code, found through the maps text and the exe link. Only a process with such files has its stat,
 * cgroup and, outside a service, comm read. The parsers work on text alone, so they need no live
 * process. The result travels to LogRestartNeeded in a RestartScan, and no state is kept between
 * scans.
 */
#include "system/restart.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <memory>
#include <set>

#include "logger/logger.h"
#include "util/dir.h"
#include "util/file.h"
#include "util/lines.h"

namespace sys {

namespace {

// The kernel puts this after the path of an unlinked file, in maps and in the exe link alike. The
// leading blank belongs to the mark, so cutting it off leaves the bare path.
constexpr std::string_view kDeleted = " (deleted)";

// A prefix match, so "lib64", "lib32" and "libexec" count as well as "lib".
bool isLibDir(std::string_view name) { return name.starts_with("lib"); }

bool isBinDir(std::string_view name) { return name == "bin" || name == "sbin"; }

// Splits off the first component of `rest` (which starts after a "/");
// false when no "/" follows it, i.e. it is the last component.
bool nextDir(std::string_view& rest, std::string_view& dir) {
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  // "usr/lib/x.so" gives dir "usr" and leaves "lib/x.so" in rest. When no "/" is found, both keep
  // their old values.
  dir = rest.substr(0, slash);
  rest.remove_prefix(slash + 1);
  return true;
}

std::string join(const std::vector<std::string>& items, std::size_t limit) {
  std::string out;
  std::size_t n = std::min(limit, items.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  // Three items "a", "b", "c" with limit 2 give "a, b, and 1 more"; with limit 0 they give "and 3
  // more".
  if (items.size() > n) {
    if (n > 0) out += ", ";
    out += "and " + std::to_string(items.size() - n) + " more";
  }
  return out;
}

std::string readLink(const std::string& path) {
  // Room for a path of full length plus the mark: a cut-off link would lose its ending and no
  // longer look deleted.
  char buf[PATH_MAX + sizeof(" (deleted)")];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf));
  if (n <= 0) return {};
  // readlink writes no terminating NUL, so the length must come from n.
  return std::string(buf, static_cast<std::size_t>(n));
}

// The process's file under the proc root; empty when it cannot be read (it
// may have ended, or belong to a user whose processes are hidden from us).
std::optional<std::string> procFile(const std::string& dir, const char* name) {
  auto text = util::ReadFile(dir + name, util::kLargeFileMax);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The replaced files `pid` still runs, sorted; empty for most processes.
std::vector<std::string> staleFiles(const std::string& dir) {
  std::vector<std::string> files;
  // Unreadable maps do not end the check: the exe link may still show a replaced program.
  if (auto maps = procFile(dir, "/maps")) replacedMappings(*maps, files);
  std::string exe = readLink(dir + "/exe");
  if (exe.ends_with(kDeleted)) {
    exe.resize(exe.size() - kDeleted.size());
    if (isSystemCodePath(exe)) files.push_back(std::move(exe));
  }
  std::sort(files.begin(), files.end());
  // unique drops only neighbours, hence the sort before it. Repeats are normal: the program
  // usually shows up in maps and as exe.
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

}  // namespace

// Judges the text of the path only; links are not resolved. "/usr/lib/x.so" passes, "/usr/share/x"
// does not, and neither does "/lib", which has nothing below it.
bool isSystemCodePath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  std::string_view rest = path.substr(1), dir;
  if (!nextDir(rest, dir)) return false;
  if (isBinDir(dir) || isLibDir(dir) || dir == "opt") return !rest.empty();
  if (dir != "usr" || !nextDir(rest, dir)) return false;
  // "local" uses up one more component, so "/usr/local/bin/x" is judged by "bin".
  if (dir == "local" && !nextDir(rest, dir)) return false;
  return (isBinDir(dir) || isLibDir(dir)) && !rest.empty();
}

void replacedMappings(std::string_view maps, std::vector<std::string>& files) {
  for (std::string_view line : util::Lines(maps)) {
    // Almost every line fails here, before any parsing.
    if (!line.ends_with(kDeleted)) continue;
    // address perms offset dev inode [path]
    std::string_view fields = line;
    std::string_view perms;
    bool complete = true;
    // Each pass skips blanks and cuts off one field. The path is not split this way because it may
    // itself hold blanks.
    for (int i = 0; i < 5; ++i) {
      std::size_t start = fields.find_first_not_of(' ');
      if (start == std::string_view::npos) {
        complete = false;
        break;
      }
      fields.remove_prefix(start);
      std::size_t end = fields.find(' ');
      if (end == std::string_view::npos) {
        complete = false;
        break;
      }
      // perms reads like "r-xp", so index 2 is the execute flag.
      if (i == 1) perms = fields.substr(0, end);
      fields.remove_prefix(end);
    }
    // Read-only or writable data of a replaced file is not code.
    if (!complete || perms.size() < 3 || perms[2] != 'x') continue;
    std::size_t start = fields.find_first_not_of(' ');
    if (start == std::string_view::npos) continue;
    std::string_view path = fields.substr(start);
    // The line ended in the mark, but the path alone may not: a path of just "(deleted)" has lost
    // its blank and is 9 characters long against 10.
    if (path.size() <= kDeleted.size() || !path.ends_with(kDeleted)) continue;
    path.remove_suffix(kDeleted.size());
    // This also drops deleted mappings that are not installed files, such as "/memfd:NAME" or
    // "/dev/shm/NAME".
    if (isSystemCodePath(path)) files.emplace_back(path);
  }
}

std::string serviceFromCgroup(std::string_view cgroup) {
  std::string_view named, unified;
  bool haveNamed = false, haveUnified = false;
  for (std::string_view line : util::Lines(cgroup)) {
    std::size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    // A line reads "ID:CONTROLLERS:PATH". Only the first two colons split it, so a path may hold
    // more of them.
    std::size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::string_view id = line.substr(0, c1);
    std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    std::string_view path = line.substr(c2 + 1);
    // Hybrid hosts show "0::/" for every process: systemd's own v1
    // hierarchy says where it put the process.
    if (controllers == "name=systemd" && !haveNamed) {
      named = path;
      haveNamed = true;
    } else if (id == "0" && controllers.empty() && !haveUnified) {
      unified = path;
      haveUnified = true;
    }
  }
  // The flag decides, not the text: a named line with an empty path still wins over the unified
  // one.
  std::string_view path = haveNamed ? named : unified;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (part.size() > std::string_view(".service").size() && part.ends_with(".service")) {
      return std::string(part);
    }
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
  }
  return {};
}

pid_t parentFromStat(std::string_view stat) {
  // "pid (comm) state ppid ...": the command may hold spaces and ")".
  std::size_t close = stat.rfind(')');
  // After ")" come a blank, the state and a blank, so the parent pid starts at close + 4 and needs
  // at least one character there.
  if (close == std::string_view::npos || close + 4 >= stat.size()) return -1;
  std::string_view rest = stat.substr(close + 1);
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return -1;
  rest.remove_prefix(3);
  pid_t ppid = -1;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
  // The number must end at a blank or at the end of the text; "12x" gives -1.
  if (ec != std::errc() || (end != rest.data() + rest.size() && *end != ' ')) return -1;
  return ppid < 0 ? -1 : ppid;
}

std::vector<std::string> RestartScan::Units() const {
  std::set<std::string> units;
  for (const StaleProcess& p : Processes) units.insert(p.Unit);
  return {units.begin(), units.end()};
}

std::optional<RestartScan> ScanRestartNeeded(const std::string& procRoot, pid_t self) {
  util::DirReader dir(procRoot);
  if (!dir.Opened()) {
    // No value means the check could not be made, unlike an empty scan, which means nothing stale
    // was found.
    logger::Debug("unable to list processes, no restart check", "directory", procRoot);
    return std::nullopt;
  }
  RestartScan scan;
  std::string base = procRoot + "/";
  while (const dirent* entry = dir.Next()) {
    std::string_view name = entry->d_name;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a positive number that fits pid_t, which leaves out "self", "1a" and
    // the like.
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    if (pid == self) continue;
    const std::string procDir = base + std::string(name);
    std::vector<std::string> files = staleFiles(procDir);
    if (files.empty()) continue;

    // Only stale processes are looked at further.
    auto stat = procFile(procDir, "/stat");
    if (!stat) continue;
    // Direct children only; a grandchild is still reported.
    if (parentFromStat(*stat) == self) continue;
    auto cgroup = procFile(procDir, "/cgroup");
    if (!cgroup) continue;
    std::string unit = serviceFromCgroup(*cgroup);
    if (unit.empty()) {
      auto comm = procFile(procDir, "/comm");
      if (!comm) continue;
      while (!comm->empty() && comm->back() == '\n') comm->pop_back();
      // Processes with the same command share this text, so Units() lists them once.
      unit = std::string(kOutsideService) + " (" + *comm + ")";
    }
    scan.Processes.push_back({pid, std::move(unit), std::move(files)});
  }
  // What was found still needs a restart; the rest is unknown.
  if (dir.Err()) {
    logger::Warn("unable to list all processes, the restart check is incomplete", "error",
                 dir.Err());
  }
  // Directory order is not promised to be numeric.
  std::sort(scan.Processes.begin(), scan.Processes.end(),
            [](const StaleProcess& a, const StaleProcess& b) { return a.Pid < b.Pid; });
  return scan;
}

void LogRestartNeeded(const RestartScan& scan, std::size_t maxUnits) {
  if (scan.Processes.empty()) return;
  logger::Warn("services still run replaced libraries, restart them or reboot", "units",
               join(scan.Units(), maxUnits));
  for (const StaleProcess& p : scan.Processes) {
    // The limit equals the size, so no file is cut from the list.
    logger::Debug("process still runs replaced files", "pid", p.Pid, "unit", p.Unit, "files",
                  join(p.Files, p.Files.size()));
  }
}

}  // namespace sys

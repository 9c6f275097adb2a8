// /etc/os-release as the program loads it into its environment: loading
// never crashes; a file that parses sets every variable it assigns that was
// not already set, to its last value, and a file that does not parse sets
// nothing; the distribution is recognised exactly when its ID is one the
// program supports.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "system/env.h"
#include "system/osrelease.h"
#include "util/dotenv.h"

extern char** environ;

namespace {

std::string g_path;
int g_fd = -1;
std::set<std::string> g_baseline;  // names set before any input

std::set<std::string> EnvironmentNames() {
  std::set<std::string> names;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    names.emplace(*e, eq ? static_cast<std::size_t>(eq - *e) : std::strlen(*e));
  }
  return names;
}

// Back to the environment before the input.
void Restore() {
  for (const std::string& name : EnvironmentNames()) {
    if (!g_baseline.contains(name)) unsetenv(name.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  unsetenv("ID");
  unsetenv("NAME");
  g_fd = memfd_create("os-release", MFD_CLOEXEC);
  if (g_fd < 0) std::abort();
  g_path = "/proc/self/fd/" + std::to_string(g_fd);
  g_baseline = EnvironmentNames();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (ftruncate(g_fd, 0) != 0 || pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  auto parsed = util::ParseDotEnv(text);
  const util::Error err = util::LoadDotEnv(g_path);

  if (!parsed) {
    if (!err || EnvironmentNames() != g_baseline) std::abort();
    if (!sys::RequireOSNameEnv() || sys::getCommandsForInstallingCACertificates()) {
      std::abort();
    }
    return 0;
  }
  if (err) std::abort();
  std::map<std::string, std::string> last;
  for (const auto& [name, value] : *parsed) last[name] = value;
  for (const auto& [name, value] : last) {
    if (g_baseline.contains(name)) continue;
    const char* got = std::getenv(name.c_str());
    // The environment holds C strings: a value ends at its first NUL.
    if (!got || value.substr(0, value.find('\0')) != got) std::abort();
  }
  if (static_cast<bool>(sys::RequireOSNameEnv()) == last.contains("NAME")) std::abort();
  static const std::set<std::string> kSupported = {"debian", "ubuntu", "rhel", "rocky",
                                                   "centos", "ol",     "sles", "turrisos"};
  const bool supported = last.contains("ID") && kSupported.contains(last["ID"].c_str());
  if (sys::getCommandsForInstallingCACertificates().has_value() != supported) std::abort();
  Restore();
  return 0;
}

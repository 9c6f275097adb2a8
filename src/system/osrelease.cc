/*
 * Turns the ID of the host's distribution into the package commands that suit it, and runs them.
 * One table drives two lookups: FromID goes from ID to family, and CommandsFor from family to
 * commands, so all IDs in a row share one command set. The set starts without a runner;
 * IsSupportedOS fills it in, and that must have happened before a method that runs a command is
 * called, since those dereference it.
 */
#include "system/osrelease.h"

#include <cstdlib>
#include <string_view>

#include "logger/logger.h"
#include "system/packages.h"

namespace sys {

namespace {

// One family's row. Slots of `ids` that a row leaves out are empty views, and a fifth ID needs a
// larger array.
struct distributionRow {
  std::string_view ids[4];
  Family family;
  const char* updateRepoCmd;
  const char* checkCmd;
  const char* installCmd;
};

// zypper's global --non-interactive comes before the command: no prompt
// may wait, whether the program has a terminal or not (zypper asks on
// /dev/tty, not on standard input).
constexpr distributionRow kDistributions[] = {
    {{"debian", "ubuntu"},
     Family::Debian,
     "apt update",
     "dpkg-query -W ca-certificates openssl",
     "apt install -y ca-certificates"},
    {{"rhel", "rocky", "centos", "ol"},
     Family::RedHat,
     "yum repolist",
     "rpm -q ca-certificates openssl",
     "yum install -y ca-certificates openssl"},
    {{"sles"},
     Family::Suse,
     "zypper --non-interactive refresh",
     "rpm -q ca-certificates openssl ca-certificates-cacert ca-certificates-mozilla",
     "zypper --non-interactive install -y ca-certificates openssl ca-certificates-cacert "
     "ca-certificates-mozilla"},
    {{"turrisos"},
     Family::Turris,
     "opkg update",
     "opkg list-installed ca-certificates openssl",
     "opkg install libopenssl openssl-util libopenssl-conf"},
};

}  // namespace

util::Expected<Distribution> Distribution::FromID(std::string_view id) {
  for (const distributionRow& row : kDistributions) {
    for (std::string_view known : row.ids) {
      // The empty test keeps unused slots from matching: without it an empty ID would equal the
      // third slot of the first row and pass for Debian.
      if (!known.empty() && known == id) return Distribution(std::string(id), row.family);
    }
  }
  return util::Fail("unknown distribution");
}

util::Expected<Distribution> Distribution::FromEnvironment() {
  const char* id = std::getenv("ID");
  // A string_view must not be built from a null pointer, so an unset variable is handled here; a
  // set but empty one fails in FromID with the same text.
  if (id == nullptr) return util::Fail("unknown distribution");
  return FromID(id);
}

// Each family has a single row, so the first match is the right one. A default-made Distribution
// matches none and gets empty commands.
CertificateManagerCommands CommandsFor(const Distribution& distribution) {
  for (const distributionRow& row : kDistributions) {
    if (row.family == distribution.family()) {
      return CertificateManagerCommands{nullptr, row.updateRepoCmd, row.checkCmd, row.installCmd,
                                        distribution};
    }
  }
  return CertificateManagerCommands{};
}

util::Expected<CertificateManagerCommands> getCommandsForInstallingCACertificates() {
  auto distribution = Distribution::FromEnvironment();
  if (!distribution) return util::Fail(distribution.error());
  return CommandsFor(*distribution);
}

util::Expected<CertificateManagerCommands> IsSupportedOS(shell::Runner& runner) {
  auto commands = getCommandsForInstallingCACertificates();
  if (!commands) {
    return util::Fail(util::Error::Wrap("failed determining the os distribution: %w", commands.error()));
  }
  // Stores the address, so the runner must outlive the returned command set.
  commands->runner = &runner;
  return commands;
}

util::Error CertificateManagerCommands::UpdateRepositoryList() const {
  // updateRepoCmd is not used on this path; the family decides, not the command text.
  if (distribution.family() == Family::Suse) return RefreshZypperRepositories(*runner);
  // The runner's error alone decides; an exit code without an error passes as success.
  return runner->Quiet(updateRepoCmd).Err;
}

bool CertificateManagerCommands::isCaCertificateInstalled() const {
  const shell::Result result = runner->Quiet(checkCmd);
  if (result.Err) logger::Error("failed to determine if ca-certificates is installed", "error", result.Err);
  // A check that could not run (the runner then reports exit code 0) proves
  // nothing: the certificates count as missing and get installed.
  return result.Succeeded();
}

util::Error CertificateManagerCommands::CheckAndInstallCaCertificates() const {
  if (isCaCertificateInstalled()) return {};
  return runner->Quiet(installCmd).Err;
}

}  // namespace sys

/*
 * Chooses the package manager commands for the host's distribution and runs them to get the CA
 * certificates in place. The ID environment variable selects a table row, IsSupportedOS attaches
 * the runner to it, and the returned command set then refreshes the repositories, checks for the
 * packages and installs them. ID must be in the environment before the lookup.
 */
#include "system/osrelease.h"

#include <cstdlib>
#include <string_view>

#include "logger/logger.h"

namespace sys {

namespace {

struct CommandRow {
  // Rows with fewer than four IDs leave the remaining slots as empty views.
  std::string_view ids[4];
  const char* updateRepoCmd;
  const char* checkCmd;
  const char* installCmd;
};

constexpr CommandRow kCommandTable[] = {
    {{"debian", "ubuntu"},
     "apt update",
     "dpkg-query -W ca-certificates openssl",
     "apt install -y ca-certificates"},
    {{"rhel", "rocky", "centos", "ol"},
     "yum repolist",
     "rpm -q ca-certificates openssl",
     "yum install -y ca-certificates openssl"},
    {{"sles"},
     "zypper refresh",
     "rpm -q ca-certificates openssl ca-certificates-cacert ca-certificates-mozilla",
     "zypper install -y ca-certificates openssl ca-certificates-cacert ca-certificates-mozilla"},
    {{"turrisos"},
     "opkg update",
     "opkg list-installed ca-certificates openssl",
     "opkg install libopenssl openssl-util libopenssl-conf"},
};

}  // namespace

util::Expected<CertificateManagerCommands> getCommandsForInstallingCACertificates() {
  const char* id = std::getenv("ID");
  if (id != nullptr) {
    for (const CommandRow& row : kCommandTable) {
      for (std::string_view known : row.ids) {
        // The match is exact, including case. Skipping empty slots keeps an ID that is set but
        // empty from matching the unused ones.
        if (!known.empty() && known == id) {
          // The runner is still null here, and the methods of the command set dereference it, so
          // none may be called before it is set.
          return CertificateManagerCommands{nullptr, row.updateRepoCmd, row.checkCmd, row.installCmd};
        }
      }
    }
  }
  return util::Fail("unknown distribution");
}

util::Expected<CertificateManagerCommands> IsSupportedOS(shell::Runner& runner) {
  auto commands = getCommandsForInstallingCACertificates();
  if (!commands) {
    return util::Fail(util::Error::Wrap("failed determining the os distribution: %w", commands.error()));
  }
  // Keeps a pointer to the caller's runner, which must outlive the command set.
  commands->runner = &runner;
  return commands;
}

util::Error CertificateManagerCommands::UpdateRepositoryList() const {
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
  // Like the refresh above, this passes on the runner's error and does not look at the exit code
  // by itself.
  return runner->Quiet(installCmd).Err;
}

}  // namespace sys

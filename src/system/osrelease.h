// Distribution support: the commands that refresh the package repositories
// and install the CA certificates, per distribution ID.
#pragma once

#include <string>

#include "shell/runner.h"
#include "util/error.h"

namespace sys {

// One distribution's command set. The runner is borrowed, not owned.
struct CertificateManagerCommands {
  shell::Runner* runner = nullptr;
  std::string updateRepoCmd;
  std::string checkCmd;
  std::string installCmd;

  // Refreshes the package repository lists; only a failure to run counts.
  util::Error UpdateRepositoryList() const;
  // Installs the CA certificate packages unless they are there already.
  util::Error CheckAndInstallCaCertificates() const;
  // True when the check command exits with status 0.
  bool isCaCertificateInstalled() const;
};

// The command set for the distribution named by the ID variable, without a
// runner; "unknown distribution" for anything not in the table.
util::Expected<CertificateManagerCommands> getCommandsForInstallingCACertificates();

// The command set for this host, running through `runner`.
util::Expected<CertificateManagerCommands> IsSupportedOS(shell::Runner& runner);

}  // namespace sys

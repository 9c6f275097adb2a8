// Distribution support: which distribution this host runs, by the ID of
// /etc/os-release, and everything that differs between them: the commands
// that refresh the package repositories and install the CA certificates,
// the update routine, how the package manager's exit statuses read, the
// reboot signal and the agent's exit codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/runner.h"
#include "util/error.h"

namespace sys {

// The package-manager families. None: no distribution (a value not made
// from an ID).
enum class Family { None, Debian, RedHat, Suse, Turris };

// One distribution, made once from the ID and asked by every later step.
class Distribution {
 public:
  Distribution() = default;
  // The distribution named by `id`, compared whole and case-sensitively;
  // "unknown distribution" for any other value.
  static util::Expected<Distribution> FromID(std::string_view id);
  // The same for the ID variable (set from /etc/os-release by
  // LoadOSReleaseEnv); unset is unknown.
  static util::Expected<Distribution> FromEnvironment();

  const std::string& ID() const { return id_; }
  Family family() const { return family_; }
  // Whether this distribution is updated by the program (Turris OS has an
  // updater of its own).
  bool HasUpdateRoutine() const {
    return family_ == Family::Debian || family_ == Family::RedHat || family_ == Family::Suse;
  }

 private:
  Distribution(std::string id, Family family) : id_(std::move(id)), family_(family) {}
  std::string id_;
  Family family_ = Family::None;
};

// One distribution's command set. The runner is borrowed, not owned.
struct CertificateManagerCommands {
  shell::Runner* runner = nullptr;
  std::string updateRepoCmd;
  std::string checkCmd;
  std::string installCmd;
  // Whose commands these are: how the refresh is judged.
  Distribution distribution;

  // Refreshes the package repository lists. Fails when the refresh fails
  // to run or exits non-zero; on SLES only when no repository could be
  // refreshed (the others are named in a WARN).
  util::Error UpdateRepositoryList() const;
  // Installs the CA certificate packages unless they are there already.
  util::Error CheckAndInstallCaCertificates() const;
  // True when the check command exits with status 0.
  bool isCaCertificateInstalled() const;
};

// The command set for `distribution`, without a runner.
CertificateManagerCommands CommandsFor(const Distribution& distribution);

// The command set for the distribution named by the ID variable, without a
// runner; "unknown distribution" for anything not in the table.
util::Expected<CertificateManagerCommands> getCommandsForInstallingCACertificates();

// The command set for this host, running through `runner`.
util::Expected<CertificateManagerCommands> IsSupportedOS(shell::Runner& runner);

}  // namespace sys

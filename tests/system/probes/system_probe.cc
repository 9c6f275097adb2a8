// Test probe: runs one host-side operation of system-update, named on the
// command line, so that system tests can drive it inside a sandbox.
//
//   system_probe load-os-release VAR...   LoadOSReleaseEnv, then print VAR=value
//   system_probe require-root             RequireRootUser
//   system_probe os-checks                the preparation steps in workflow order
//   system_probe update-system            LoadOSReleaseEnv, then UpdateSystem with $ID
//   system_probe reboot-hint              AskRebootHint for $ID: recommended=0|1|unknown
//   system_probe installed-kernel [DIR]   getInstalledKernel (default /boot)
//   system_probe kernel-check [--no-reboot]
//   system_probe partitions               listPartitions: MOUNTPOINT<TAB>FSTYPE<TAB>DEVICE
//   system_probe disk-check               CheckDiskSize
//   system_probe scan URL                 TriggerScan, the reply as JSON
//   system_probe package-updates URL      GetNumberOfPackageUpdates, the reply as JSON
//
// Exit status 0 on success; 1 with "error: TEXT" on standard output on failure.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "logger/logger.h"
#include "security/security_exporter.h"
#include "shell/runner.h"
#include "system/env.h"
#include "system/kernel.h"
#include "system/osrelease.h"
#include "system/packages.h"
#include "system/reboothint.h"
#include "system/user.h"

namespace {

int finish(const util::Error& err) {
  if (!err) {
    std::cout << "ok" << std::endl;
    return 0;
  }
  std::cout << "error: " << err.Text() << std::endl;
  if (err.Is(sys::ErrNotRoot)) std::cout << "is: ErrNotRoot" << std::endl;
  return 1;
}

int usage() {
  std::cerr << "usage: system_probe OPERATION [ARGS...]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  logger::InitLogger(nullptr, std::getenv("PROBE_DEBUG") != nullptr);
  if (argc < 2) return usage();
  const std::string op = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  auto runner = shell::NewRunner();

  if (op == "load-os-release") {
    util::Error err = sys::LoadOSReleaseEnv();
    for (const auto& name : args) {
      const char* v = std::getenv(name.c_str());
      std::cout << name << (v ? "=" + std::string(v) : std::string(" unset")) << "\n";
    }
    return finish(err);
  }
  if (op == "require-root") return finish(sys::RequireRootUser());
  if (op == "os-checks") {
    if (util::Error err = sys::LoadOSReleaseEnv()) return finish(err);
    if (util::Error err = sys::RequireRootUser()) return finish(err);
    if (util::Error err = sys::RequireOSNameEnv()) return finish(err);
    auto commands = sys::IsSupportedOS(*runner);
    if (!commands) return finish(util::Error::Wrap("OS not supported: %w", commands.error()));
    if (util::Error err = commands->UpdateRepositoryList()) {
      return finish(util::Error::Wrap("unable to update repository: %w", err));
    }
    return finish(util::Error::Wrap("unable to check if ca certs are installed: %w",
                                    commands->CheckAndInstallCaCertificates()));
  }
  if (op == "update-system") {
    if (util::Error err = sys::LoadOSReleaseEnv()) return finish(err);
    const char* id = std::getenv("ID");
    return finish(sys::UpdateSystem(*runner, id ? id : ""));
  }
  if (op == "reboot-hint") {
    if (util::Error err = sys::LoadOSReleaseEnv()) return finish(err);
    auto distribution = sys::Distribution::FromEnvironment();
    if (!distribution) return finish(distribution.error());
    auto hint = sys::AskRebootHint(*distribution, *runner);
    if (!hint) {
      std::cout << "recommended=unknown\n";
      return finish({});
    }
    sys::LogRebootHint(*hint);
    std::cout << "recommended=" << (hint->Recommended ? 1 : 0) << "\n";
    for (const std::string& n : hint->Named) std::cout << "named=" << n << "\n";
    return finish({});
  }
  if (op == "installed-kernel") {
    auto kernel = sys::getInstalledKernel(args.empty() ? sys::bootDirectory : args[0]);
    if (!kernel) return finish(kernel.error());
    std::cout << "kernel=" << *kernel << "\n";
    return finish({});
  }
  if (op == "kernel-check") {
    const bool noReboot = !args.empty() && args[0] == "--no-reboot";
    return finish(sys::CheckKernelAndRebootIfNeeded(*runner, noReboot));
  }
  if (op == "partitions") {
    auto partitions = disk::listPartitions();
    if (!partitions) return finish(partitions.error());
    for (const auto& p : *partitions) std::cout << p.Mountpoint << "\t" << p.Fstype << "\t" << p.Device << "\n";
    return finish({});
  }
  if (op == "disk-check") return finish(disk::CheckDiskSize());
  if (op == "scan" && args.size() == 1) {
    auto exporter = security::NewSecurityExporter(args[0]);
    auto scan = exporter->TriggerScan();
    if (!scan) return finish(scan.error());
    std::cout << nlohmann::json(*scan).dump() << "\n";
    return finish({});
  }
  if (op == "package-updates" && args.size() == 1) {
    auto exporter = security::NewSecurityExporter(args[0]);
    auto count = exporter->GetNumberOfPackageUpdates();
    if (!count) return finish(count.error());
    std::cout << nlohmann::json(*count).dump() << "\n";
    return finish({});
  }
  return usage();
}

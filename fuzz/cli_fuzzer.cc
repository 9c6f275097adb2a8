// The command line: parsing never crashes; a command that runs sees boolean
// flags as "true" or "false" only and positional arguments taken from the
// command line, after "--" all of them; the same words always give the same
// outcome.
//
// The tree has the program's commands and flags (src/cmd/commands.cc) with
// handlers that only record what they were given: the real ones run
// workflows. Input: the arguments, separated by NUL bytes. Help and usage
// text go to the standard streams, which the runner discards.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"

namespace {

using cli::Command;
using cli::Flag;
using cli::FlagType;

struct Ran {
  Command* command = nullptr;
  std::vector<std::string> args;
};

std::unique_ptr<Command> NewTree(Ran& ran) {
  auto record = [&ran](Command& cmd, const std::vector<std::string>& args) {
    ran.command = &cmd;
    ran.args = args;
    return util::Error();
  };
  auto noop = [](Command&, const std::vector<std::string>&) { return util::Error(); };

  auto root = std::make_unique<Command>("tarnwick-cli", "Manage your server with tarnwick-cli");
  root->version = "v0.0.0";
  root->persistent_pre_run = noop;
  root->AddPersistentFlag({"debug", 0, FlagType::Bool, "false", "Enable debug logs"});
  root->AddPersistentFlag({"certname", 0, FlagType::String, "", "Certificate name (required)"});
  root->AddPersistentFlag({"puppet-server", 0, FlagType::String, "", "Puppet server hostname"});

  auto run = std::make_unique<Command>("run-openvox", "Execute run-openvox command");
  run->silence_errors = true;
  run->AddFlag({"enforce", 0, FlagType::Bool, "false", "Apply changes"});
  run->AddFlag({"apply", 0, FlagType::Bool, "false", "Masterless"});
  run->AddFlag(
      {"environmentpath", 0, FlagType::String, "/opt/velmora/openvox/code/environments", ""});
  run->AddFlag({"hiera-config", 0, FlagType::String, "/opt/velmora/openvox/hiera.yaml", ""});
  run->AddFlag({"environment", 'E', FlagType::String, "", "Puppet environment"});
  run->AddFlag({"tag", 0, FlagType::String, "", "Tags"});
  run->run = record;
  root->AddCommand(std::move(run));

  auto update = std::make_unique<Command>("system-update", "Execute system-update command");
  update->silence_errors = true;
  update->pre_run = noop;
  update->AddFlag({"no-reboot", 0, FlagType::Bool, "false", "No reboot"});
  update->AddFlag({"skip-openvox", 0, FlagType::Bool, "false", "No agent run"});
  update->AddFlag({"security-exporter-url", 0, FlagType::String, "http://127.0.0.1:1", ""});
  update->run = record;
  root->AddCommand(std::move(update));

  cli::AddFrameworkCommands(*root);
  return root;
}

void CheckFlags(const Command& cmd) {
  std::vector<const Flag*> flags = cmd.LocalFlags();
  for (const Flag* f : cmd.InheritedFlags()) flags.push_back(f);
  for (const Flag* f : flags) {
    if (f->type == FlagType::Bool && f->given && f->value != "true" && f->value != "false") {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const auto end = input.find('\0');
    args.emplace_back(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }

  Ran ran;
  auto root = NewTree(ran);
  const cli::Outcome outcome = cli::Execute(*root, args);
  if (outcome.command == nullptr) std::abort();
  if (ran.command != nullptr) {
    if (outcome.err) std::abort();
    CheckFlags(*ran.command);
    for (const std::string& a : ran.args) {
      if (std::find(args.begin(), args.end(), a) == args.end()) std::abort();
    }
    // Unless a flag took it as its value ("-E --"), the first "--" ends the
    // flags.
    const auto dashes = std::find(args.begin(), args.end(), "--");
    if (dashes != args.end() && (dashes == args.begin() || !(dashes - 1)->starts_with("-"))) {
      const std::vector<std::string> after(dashes + 1, args.end());
      if (ran.args.size() < after.size() ||
          !std::equal(after.begin(), after.end(),
                      ran.args.end() - static_cast<long>(after.size()))) {
        std::abort();
      }
    }
  }

  Ran again;
  auto root2 = NewTree(again);
  const cli::Outcome outcome2 = cli::Execute(*root2, args);
  if (outcome.err.Text() != outcome2.err.Text() ||
      (ran.command == nullptr) != (again.command == nullptr) || ran.args != again.args) {
    std::abort();
  }
  return 0;
}

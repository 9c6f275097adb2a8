#include "cmd/commands.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "buildinfo.h"
#include "certs/certs.h"
#include "config/config.h"
#include "logger/logger.h"

namespace cmd {

namespace {

using cli::Flag;
using cli::FlagType;

// The snapshot, taken once by the persistent pre-run.
config::Config g_config;

// Declares a flag and binds it, with its environment variables, to the key
// of the same name.
Flag& BoundFlag(cli::Command& cmd, bool persistent, Flag flag, std::vector<std::string> env) {
  Flag& f = persistent ? cmd.AddPersistentFlag(std::move(flag)) : cmd.AddFlag(std::move(flag));
  config::Binder& binder = config::Instance();
  binder.SetDefault(f.name, f.default_value);
  const Flag* fp = &f;
  binder.BindFlag(f.name, [fp]() -> std::optional<std::string> {
    if (!fp->given) return std::nullopt;
    return fp->value;
  });
  binder.BindEnv(f.name, std::move(env));
  return f;
}

util::Error PersistentPreRun(cli::Command& cmd, const std::vector<std::string>&) {
  logger::InitLogger(nullptr, config::IsDebug());
  logger::Info("tarnwick-cli", "version", cmd.Root()->version);
  g_config = config::Load();
  g_config.Certname = certs::GetCertname(g_config.Certname);
  if (g_config.Certname.empty()) {
    logger::Error("failed to fetch the certname");
    std::exit(1);
  }
  return util::Error();
}

std::unique_ptr<cli::Command> NewRunOpenvoxCommand() {
  auto cmd = std::make_unique<cli::Command>("run-openvox", "Execute run-openvox command",
                                            "A longer description of run-openvox command");
  cmd->example = std::string("$ tarnwick-cli run-openvox --certname ") + kExampleCertname +
                 " --environment testing --tag nginx";
  cmd->silence_errors = true;
  Flag& enforce = cmd->AddFlag(
      {"enforce", 0, FlagType::Bool, "false",
       "Apply changes by running puppet with --no-noop (default is report-only --noop)"});
  Flag& apply = cmd->AddFlag({"apply", 0, FlagType::Bool, "false",
                              "Run masterless puppet apply against a locally cloned control-repo "
                              "instead of puppet agent"});
  Flag& envpath = cmd->AddFlag({"environmentpath", 0, FlagType::String,
                                "/opt/velmora/openvox/code/environments",
                                "Path holding the cloned puppet environments (apply mode)"});
  Flag& hiera = cmd->AddFlag(
      {"hiera-config", 0, FlagType::String, "/opt/velmora/openvox/hiera.yaml",
       "Global-layer hiera.yaml for puppet apply, empty to use the environment hierarchy only "
       "(apply mode)"});
  Flag& environment = cmd->AddFlag(
      {"environment", 'E', FlagType::String, "",
       "Puppet environment for this run only (defaults to the environment set in Velmora, or to "
       "the default in apply mode)"});
  Flag& tag = cmd->AddFlag(
      {"tag", 0, FlagType::String, "",
       "Restrict this run to the given openvox tags (comma-separated), like puppet agent --tags"});
  cmd->run = [enforce = &enforce, apply = &apply, envpath = &envpath, hiera = &hiera,
              environment = &environment, tag = &tag](cli::Command&,
                                                      const std::vector<std::string>&) {
    app::RunOpenvoxOptions opts;
    opts.Environment = environment->Value();
    opts.Tags = tag->Value();
    opts.Enforce = enforce->BoolValue();
    opts.Apply = apply->BoolValue();
    opts.EnvironmentPath = envpath->Value();
    opts.HieraConfig = hiera->Value();
    return app::RunOpenvox(g_config, opts);
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewSystemUpdateCommand() {
  auto cmd = std::make_unique<cli::Command>("system-update", "Execute system-update command",
                                            "A longer description of system-update command");
  cmd->example =
      std::string("$ tarnwick-cli system-update --certname ") + kExampleCertname + " --no-reboot";
  cmd->silence_errors = true;
  cmd->pre_run = [](cli::Command&, const std::vector<std::string>&) {
    if (g_config.SkipOpenvox) logger::Info("Openvox-agent run will be skipped");
    return util::Error();
  };
  cmd->run = [](cli::Command&, const std::vector<std::string>&) {
    return app::SystemUpdate(g_config);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewRootCommand() {
  config::Instance().Reset();
  auto root = std::make_unique<cli::Command>("tarnwick-cli", "Manage your server with tarnwick-cli");
  root->version = buildinfo::kVersion;
  root->example = std::string("\n\t$ tarnwick-cli run-openvox --certname ") + kExampleCertname +
                  "\n\t$ tarnwick-cli system-update --certname " + kExampleCertname +
                  " --no-reboot\n\t";
  root->persistent_pre_run = PersistentPreRun;

  BoundFlag(*root, true, {"debug", 0, FlagType::Bool, "false", "Enable debug logs"}, {"DEBUG"});
  BoundFlag(*root, true, {"certname", 0, FlagType::String, "", "Certificate name (required)"},
            {"CERTNAME"});
  BoundFlag(*root, true,
            {"puppet-server", 0, FlagType::String, "",
             "Puppet server hostname (overrides customer settings)"},
            {"PUPPET_SERVER"});

  root->AddCommand(NewRunOpenvoxCommand());

  cli::Command& update = root->AddCommand(NewSystemUpdateCommand());
  BoundFlag(update, false,
            {"no-reboot", 0, FlagType::Bool, "false",
             "Set this flag to prevent reboot (default will reboot)"},
            {"NO_REBOOT"});
  BoundFlag(update, false,
            {"skip-openvox", 0, FlagType::Bool, "false", "Set this flag to prevent running openvox"},
            {"SKIP_OPENVOX"});
  BoundFlag(update, false,
            {"security-exporter-url", 0, FlagType::String, config::kDefaultSecurityExporterURL,
             "Security exporter URL"},
            {"SECURITY_EXPORTER_URL"});

  cli::AddFrameworkCommands(*root);
  return root;
}

int Main(int argc, char** argv) {
  auto root = NewRootCommand();
  std::vector<std::string> args(argv + 1, argv + argc);
  cli::Outcome outcome = cli::Execute(*root, args);
  if (outcome.err) {
    logger::Error(outcome.err.Text());
    return 1;
  }
  return 0;
}

}  // namespace cmd

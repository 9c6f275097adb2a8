#include "cmd/commands.h"

#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "buildinfo.h"
#include "certs/certs.h"
#include "config/config.h"
#include "httpx/httpx.h"
#include "logger/logger.h"

#ifdef __GLIBC__
#include <gnu/libc-version.h>
#endif

namespace cmd {

namespace {

using cli::Flag;
using cli::FlagType;

// What the hooks of one command tree share: the binder its flags feed and
// the snapshot the persistent pre-run takes from it, the only configuration
// read after that.
struct treeConfig {
  config::Binder binder;
  config::Config snapshot;
};
using sharedConfig = std::shared_ptr<treeConfig>;

// Declares a flag and binds it, with its environment variables, to the key
// of the same name.
Flag& BoundFlag(config::Binder& binder, cli::Command& cmd, bool persistent, Flag flag,
                std::vector<std::string> env) {
  Flag& f = persistent ? cmd.AddPersistentFlag(std::move(flag)) : cmd.AddFlag(std::move(flag));
  binder.SetDefault(f.name, f.default_value);
  // The lookup keeps a bare pointer into the command. Command stores its flags behind unique_ptr,
  // so adding more of them does not move this one, but the lookup must not be called once the tree
  // is gone.
  const Flag* fp = &f;
  binder.BindFlag(f.name, [fp]() -> std::optional<std::string> {
    // A flag that was not typed yields nullopt, so the environment and then the default get their
    // turn. Returning Value() here would let the default hide the environment.
    if (!fp->given) return std::nullopt;
    return fp->value;
  });
  binder.BindEnv(f.name, std::move(env));
  return f;
}

// What an operator needs to tell whether a security fix is in: the versions
// of the TLS and HTTP libraries in use and, for a release executable, the
// source packages linked into it. Only with --debug: asking libcurl loads it.
void LogLinkedLibraries() {
  if (!logger::Enabled(logger::Level::Debug)) return;
#ifdef __GLIBC__
  std::string libc = std::string("glibc ") + gnu_get_libc_version();
#else
  std::string libc = "other";
#endif
  // kBuiltUsing is a C string; when it is empty the field is left out of the record.
  if (*buildinfo::kBuiltUsing) {
    logger::Debug("linked libraries", "libraries", httpx::LibraryVersions(), "libc", libc,
                  "built_using", buildinfo::kBuiltUsing);
  } else {
    logger::Debug("linked libraries", "libraries", httpx::LibraryVersions(), "libc", libc);
  }
}

util::Error PersistentPreRun(treeConfig& cfg, cli::Command& cmd) {
  logger::InitLogger(nullptr, config::IsDebug(cfg.binder));
  logger::Info("tarnwick-cli", "version", cmd.Root()->version);
  LogLinkedLibraries();
  cfg.snapshot = config::Load(cfg.binder);
  cfg.snapshot.Certname = certs::GetCertname(cfg.snapshot.Certname);
  // Nothing can run without it, help and completion included; the record
  // is Main's, the one place a failed command is reported.
  if (cfg.snapshot.Certname.empty()) {
    return util::Error::WithCause("failed to fetch the certname", cli::ErrNoUsage);
  }
  return util::Error();
}

std::unique_ptr<cli::Command> NewRunOpenvoxCommand(const sharedConfig& cfg) {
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
  cmd->run = [cfg, enforce = &enforce, apply = &apply, envpath = &envpath, hiera = &hiera,
              environment = &environment, tag = &tag](cli::Command&,
                                                      const std::vector<std::string>&) {
    app::RunOpenvoxOptions opts;
    opts.Environment = environment->Value();
    opts.Tags = tag->Value();
    opts.Enforce = enforce->BoolValue();
    opts.Apply = apply->BoolValue();
    opts.EnvironmentPath = envpath->Value();
    opts.HieraConfig = hiera->Value();
    return app::RunOpenvox(cfg->snapshot, opts);
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewSystemUpdateCommand(const sharedConfig& cfg) {
  auto cmd = std::make_unique<cli::Command>("system-update", "Execute system-update command",
                                            "A longer description of system-update command");
  cmd->example =
      std::string("$ tarnwick-cli system-update --certname ") + kExampleCertname + " --no-reboot";
  cmd->silence_errors = true;
  cmd->pre_run = [cfg](cli::Command&, const std::vector<std::string>&) {
    if (cfg->snapshot.SkipOpenvox) logger::Info("Openvox-agent run will be skipped");
    return util::Error();
  };
  cmd->run = [cfg](cli::Command&, const std::vector<std::string>&) {
    return app::SystemUpdate(cfg->snapshot);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewRootCommand() {
  // The hooks share ownership of cfg, which keeps the binder and snapshot alive after this
  // function returns.
  auto cfg = std::make_shared<treeConfig>();
  config::Binder& binder = cfg->binder;
  auto root = std::make_unique<cli::Command>("tarnwick-cli", "Manage your server with tarnwick-cli");
  root->version = buildinfo::kVersion;
  root->example = std::string("\n\t$ tarnwick-cli run-openvox --certname ") + kExampleCertname +
                  "\n\t$ tarnwick-cli system-update --certname " + kExampleCertname +
                  " --no-reboot\n\t";
  root->persistent_pre_run = [cfg](cli::Command& cmd, const std::vector<std::string>&) {
    return PersistentPreRun(*cfg, cmd);
  };

  BoundFlag(binder, *root, true, {"debug", 0, FlagType::Bool, "false", "Enable debug logs"},
            {"DEBUG"});
  // The help text says required, but nothing here enforces it: PersistentPreRun ends the process
  // if the name is still empty after certs::GetCertname.
  BoundFlag(binder, *root, true,
            {"certname", 0, FlagType::String, "", "Certificate name (required)"}, {"CERTNAME"});
  BoundFlag(binder, *root, true,
            {"puppet-server", 0, FlagType::String, "",
             "Puppet server hostname (overrides customer settings)"},
            {"PUPPET_SERVER"});

  root->AddCommand(NewRunOpenvoxCommand(cfg));

  cli::Command& update = root->AddCommand(NewSystemUpdateCommand(cfg));
  // The update flags are not persistent, so they are declared for system-update alone. Load reads
  // their keys for whichever command runs, however, so NO_REBOOT also reaches the snapshot of a
  // run-openvox call.
  BoundFlag(binder, update, false,
            {"no-reboot", 0, FlagType::Bool, "false",
             "Set this flag to prevent reboot (default will reboot)"},
            {"NO_REBOOT"});
  BoundFlag(binder, update, false,
            {"skip-openvox", 0, FlagType::Bool, "false", "Set this flag to prevent running openvox"},
            {"SKIP_OPENVOX"});
  BoundFlag(binder, update, false,
            {"security-exporter-url", 0, FlagType::String, config::kDefaultSecurityExporterURL,
             "Security exporter URL"},
            {"SECURITY_EXPORTER_URL"});

  cli::AddFrameworkCommands(*root);
  return root;
}

int Main(int argc, char** argv) {
  auto root = NewRootCommand();
  std::vector<std::string> args(argv + 1, argv + argc);
  // Outcome.command points into the tree, so root has to live at least as long as outcome is used.
  cli::Outcome outcome = cli::Execute(*root, args);
  if (outcome.err) {
    logger::Error(outcome.err.Text());
    return 1;
  }
  return 0;
}

}  // namespace cmd

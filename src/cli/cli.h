// A small command-line framework: a tree of commands with long and short
// flags, inherited (persistent) flags, help, a version flag, hooks that run
// before a command's handler, and the error and usage output a user sees.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace cli {

enum class FlagType { Bool, String };

struct Flag {
  std::string name;
  char shorthand = 0;
  FlagType type = FlagType::String;
  std::string default_value;
  std::string usage;
  // Set by parsing.
  bool given = false;
  std::string value;

  std::string Value() const { return given ? value : default_value; }
  bool BoolValue() const { return Value() == "true"; }
};

class Command;
using Hook = std::function<util::Error(Command& cmd, const std::vector<std::string>& args)>;

class Command {
 public:
  Command(std::string name, std::string short_help, std::string long_help = "");

  Command& AddCommand(std::unique_ptr<Command> child);
  // Flags of this command only, and flags inherited by every command below.
  Flag& AddFlag(Flag flag);
  Flag& AddPersistentFlag(Flag flag);

  // Looks a flag up on this command and its ancestors.
  Flag* FindFlag(const std::string& name);
  const Flag* FindFlag(const std::string& name) const;
  Flag* FindShorthand(char c);
  Command* FindChild(const std::string& name);

  std::string Path() const;
  Command* Root();
  const Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  bool Runnable() const { return static_cast<bool>(run); }

  std::string HelpText() const;
  std::string UsageText() const;
  // Flags declared here (persistent ones included), and those inherited.
  std::vector<const Flag*> LocalFlags() const;
  std::vector<const Flag*> InheritedFlags() const;

  std::string name;
  std::string short_help;
  std::string long_help;
  std::string example;
  std::string version;  // root only: enables --version/-v
  bool hidden = false;
  // Neither the "Error:" line nor the usage text when this command fails.
  bool silence_errors = false;
  // Help and completion commands provided by the framework.
  bool framework = false;
  Hook persistent_pre_run;
  Hook pre_run;
  Hook run;

 private:
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::unique_ptr<Flag>> persistent_flags_;
};

// How a run of the tree ended, for the process main.
struct Outcome {
  util::Error err;           // no error: status 0
  Command* command = nullptr;  // the command that ran or failed
};

// Wrapped by a hook's error that is the program's, not the command line's
// (util::Error::WithCause(text, cli::ErrNoUsage)): Execute prints neither
// the "Error:" line nor the usage text for it, whatever the command's
// silence_errors, and leaves the reporting to the caller.
extern const util::Error ErrNoUsage;

// Adds the framework's help command and hidden completion command, and the
// help/version flags.
void AddFrameworkCommands(Command& root);

// Parses `args` (without the program name), finds the command, and runs its
// hooks and handler. Help, usage and framework errors are written here;
// the caller logs a returned error and sets the exit status.
Outcome Execute(Command& root, const std::vector<std::string>& args);

// Shell completion scripts generated from the tree.
std::string BashCompletion(const Command& root);
std::string ZshCompletion(const Command& root);
std::string FishCompletion(const Command& root);

// Edit distance, for "Did you mean this?".
std::size_t Levenshtein(const std::string& a, const std::string& b);

}  // namespace cli

#include "cli/cli.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "util/quote.h"

namespace cli {

namespace {

constexpr std::size_t kMinNamePadding = 11;

void WriteOut(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void WriteErr(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

std::string Pad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// Lines like "  -h, --help   help for x", aligned, sorted by name.
std::string FlagUsages(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> rows;
  std::size_t width = 0;
  for (const Flag* f : flags) {
    std::string left = f->shorthand ? std::string("  -") + f->shorthand + ", --" + f->name
                                    : "      --" + f->name;
    if (f->type == FlagType::String) left += " string";
    std::string right = f->usage;
    if (f->type == FlagType::String && !f->default_value.empty()) {
      right += " (default " + util::Quote(f->default_value) + ")";
    } else if (f->type == FlagType::Bool && f->default_value == "true") {
      right += " (default true)";
    }
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (auto& [left, right] : rows) out += Pad(left, width) + "   " + right + "\n";
  return out;
}

bool ParseBoolStrict(const std::string& s, bool& out) {
  static const std::set<std::string> t = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string> f = {"0", "f", "F", "FALSE", "false", "False"};
  if (t.count(s)) {
    out = true;
    return true;
  }
  if (f.count(s)) {
    out = false;
    return true;
  }
  return false;
}

util::Error SetFlag(Flag& f, const std::string& value, const std::string& shown) {
  if (f.type == FlagType::Bool) {
    bool b;
    if (!ParseBoolStrict(value, b)) {
      return util::Error("invalid argument " + util::Quote(value) + " for " + util::Quote(shown) +
                         " flag: parsing " + util::Quote(value) +
                         ": invalid syntax");
    }
    f.value = b ? "true" : "false";
  } else {
    f.value = value;
  }
  f.given = true;
  return util::Error();
}

// A boolean flag never takes the next word as its value. A boolean word
// right after one ("--enforce false") would otherwise be ignored as a
// positional argument and the flag read as true: the opposite of what was
// asked for, so it is refused.
util::Error RefuseSeparateBool(const std::vector<std::string>& args, std::size_t i,
                               const std::string& shown) {
  bool ignored;
  if (i + 1 >= args.size() || !ParseBoolStrict(args[i + 1], ignored)) return util::Error();
  return util::Error("boolean flag " + shown + " takes no separate value " +
                     util::Quote(args[i + 1]) + "; write " + shown + "=" + args[i + 1]);
}

bool IsBoolFlag(Command& cmd, const std::string& name) {
  Flag* f = cmd.FindFlag(name);
  return f && f->type == FlagType::Bool;
}

bool IsBoolShorthand(Command& cmd, char c) {
  Flag* f = cmd.FindShorthand(c);
  return f && f->type == FlagType::Bool;
}

// The words of `args` that are not flags or flag values, judged by the flags
// `cmd` knows; unknown flags are assumed to take a value.
std::vector<std::string> StripFlags(std::vector<std::string> args, Command& cmd) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i++];
    if (s == "--") break;
    bool has_eq = s.find('=') != std::string::npos;
    bool takes_value =
        (s.rfind("--", 0) == 0 && !has_eq && !IsBoolFlag(cmd, s.substr(2))) ||
        (s.size() == 2 && s[0] == '-' && s[1] != '-' && !IsBoolShorthand(cmd, s[1]));
    if (takes_value) {
      if (args.size() - i <= 1) break;
      ++i;
      continue;
    }
    if (!s.empty() && s[0] != '-') words.push_back(s);
  }
  return words;
}

std::vector<std::string> WithoutFirst(const std::vector<std::string>& args,
                                      const std::string& word) {
  std::vector<std::string> out;
  bool removed = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (!removed && s == word) {
      removed = true;
      continue;
    }
    out.push_back(s);
  }
  return out;
}

std::string Suggestions(Command& root, const std::string& typed) {
  std::string out;
  for (const auto& c : root.Children()) {
    if (c->hidden || c->framework) continue;
    std::string lower_name = c->name, lower_typed = typed;
    std::transform(lower_name.begin(), lower_name.end(), lower_name.begin(), ::tolower);
    std::transform(lower_typed.begin(), lower_typed.end(), lower_typed.begin(), ::tolower);
    if (Levenshtein(typed, c->name) <= 2 || lower_name.rfind(lower_typed, 0) == 0) {
      out += "\t" + c->name + "\n";
    }
  }
  return out.empty() ? "" : "\n\nDid you mean this?\n" + out;
}

// Parses flags of `cmd` (its own and inherited) out of `args`; the rest are
// positional arguments.
util::Expected<std::vector<std::string>> ParseFlags(Command& cmd,
                                                    const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      std::string body = s.substr(2);
      auto eq = body.find('=');
      std::string name = body.substr(0, eq);
      Flag* f = cmd.FindFlag(name);
      if (!f) return util::Fail("unknown flag: --" + name);
      if (eq != std::string::npos) {
        if (auto err = SetFlag(*f, body.substr(eq + 1), "--" + name)) return util::Fail(err);
      } else if (f->type == FlagType::Bool) {
        if (auto err = RefuseSeparateBool(args, i, "--" + name)) return util::Fail(err);
        // Neither can fail: only a boolean's text is checked, and "true" is one.
        util::Ignore(SetFlag(*f, "true", "--" + name));
      } else if (i + 1 < args.size()) {
        util::Ignore(SetFlag(*f, args[++i], "--" + name));
      } else {
        return util::Fail("flag needs an argument: --" + name);
      }
      continue;
    }
    // One or more shorthands: -a, -ab, -Evalue, -E=value, -E value.
    std::string shorts = s.substr(1);
    for (std::size_t j = 0; j < shorts.size(); ++j) {
      char c = shorts[j];
      Flag* f = cmd.FindShorthand(c);
      if (!f) {
        return util::Fail(std::string("unknown shorthand flag: '") + c + "' in -" + shorts);
      }
      std::string shown = std::string("-") + c;
      if (j + 1 < shorts.size() && shorts[j + 1] == '=') {
        if (auto err = SetFlag(*f, shorts.substr(j + 2), shown)) return util::Fail(err);
        break;
      }
      if (f->type == FlagType::Bool) {
        if (j + 1 == shorts.size()) {
          if (auto err = RefuseSeparateBool(args, i, shown)) return util::Fail(err);
        }
        util::Ignore(SetFlag(*f, "true", shown));  // cannot fail: "true" is a boolean
        continue;
      }
      // Neither can fail: only a boolean's text is checked.
      if (j + 1 < shorts.size()) {
        util::Ignore(SetFlag(*f, shorts.substr(j + 1), shown));
      } else if (i + 1 < args.size()) {
        util::Ignore(SetFlag(*f, args[++i], shown));
      } else {
        return util::Fail(std::string("flag needs an argument: '") + c + "' in -" + shorts);
      }
      break;
    }
  }
  return positional;
}

}  // namespace

const util::Error ErrNoUsage("not a command-line error");

std::size_t Levenshtein(const std::string& a, const std::string& b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                                 std::tolower(static_cast<unsigned char>(b[j - 1]))
                             ? 0
                             : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

Command::Command(std::string name, std::string short_help, std::string long_help)
    : name(std::move(name)), short_help(std::move(short_help)), long_help(std::move(long_help)) {}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  Command* added = child.get();
  children_.push_back(std::move(child));
  std::sort(children_.begin(), children_.end(),
            [](const auto& a, const auto& b) { return a->name < b->name; });
  return *added;
}

Flag& Command::AddFlag(Flag flag) {
  flags_.push_back(std::make_unique<Flag>(std::move(flag)));
  return *flags_.back();
}

Flag& Command::AddPersistentFlag(Flag flag) {
  persistent_flags_.push_back(std::make_unique<Flag>(std::move(flag)));
  return *persistent_flags_.back();
}

Flag* Command::FindFlag(const std::string& flag_name) {
  return const_cast<Flag*>(static_cast<const Command*>(this)->FindFlag(flag_name));
}

const Flag* Command::FindFlag(const std::string& flag_name) const {
  for (const auto& f : flags_) {
    if (f->name == flag_name) return f.get();
  }
  for (const Command* c = this; c; c = c->parent_) {
    for (const auto& f : c->persistent_flags_) {
      if (f->name == flag_name) return f.get();
    }
  }
  return nullptr;
}

Flag* Command::FindShorthand(char ch) {
  for (auto& f : flags_) {
    if (f->shorthand == ch) return f.get();
  }
  for (Command* c = this; c; c = c->parent_) {
    for (auto& f : c->persistent_flags_) {
      if (f->shorthand == ch) return f.get();
    }
  }
  return nullptr;
}

Command* Command::FindChild(const std::string& child_name) {
  for (auto& c : children_) {
    if (c->name == child_name) return c.get();
  }
  return nullptr;
}

std::string Command::Path() const {
  return parent_ ? parent_->Path() + " " + name : name;
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

std::vector<const Flag*> Command::LocalFlags() const {
  std::vector<const Flag*> out;
  out.reserve(flags_.size() + persistent_flags_.size());
  for (const auto& f : flags_) out.push_back(f.get());
  for (const auto& f : persistent_flags_) out.push_back(f.get());
  return out;
}

std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> out;
  for (const Command* c = parent_; c; c = c->parent_) {
    for (const auto& f : c->persistent_flags_) {
      if (f->name != "help") out.push_back(f.get());
    }
  }
  return out;
}

std::string Command::UsageText() const {
  std::string out = "Usage:";
  bool has_sub = std::any_of(children_.begin(), children_.end(),
                             [](const auto& c) { return !c->hidden; });
  if (Runnable()) out += "\n  " + Path() + " [flags]";
  if (has_sub) out += "\n  " + Path() + " [command]";
  if (!example.empty()) out += "\n\nExamples:\n" + example;
  if (has_sub) {
    out += "\n\nAvailable Commands:";
    std::size_t pad = kMinNamePadding;
    for (const auto& c : children_) pad = std::max(pad, c->name.size());
    for (const auto& c : children_) {
      if (!c->hidden) out += "\n  " + Pad(c->name, pad) + " " + c->short_help;
    }
  }
  auto local = LocalFlags();
  if (!local.empty()) out += "\n\nFlags:\n" + TrimRight(FlagUsages(local));
  auto inherited = InheritedFlags();
  if (!inherited.empty()) out += "\n\nGlobal Flags:\n" + TrimRight(FlagUsages(inherited));
  if (has_sub) out += "\n\nUse \"" + Path() + " [command] --help\" for more information about a command.";
  out += "\n";
  return out;
}

std::string Command::HelpText() const {
  std::string text = long_help.empty() ? short_help : long_help;
  std::string out;
  if (!text.empty()) out = TrimRight(text) + "\n\n";
  return out + UsageText();
}

namespace {

std::unique_ptr<Command> MakeCompletionCommand() {
  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      "Generate the autocompletion script for tarnwick-cli for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.\n");
  completion->hidden = true;
  completion->framework = true;
  struct Shell {
    const char* name;
    const char* how;
    std::string (*gen)(const Command&);
  } shells[] = {
      {"bash",
       "Generate the autocompletion script for the bash shell.\n\n"
       "To load completions in your current shell session:\n\n"
       "\tsource <(tarnwick-cli completion bash)\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\ttarnwick-cli completion bash > /etc/bash_completion.d/tarnwick-cli\n",
       BashCompletion},
      {"zsh",
       "Generate the autocompletion script for the zsh shell.\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\ttarnwick-cli completion zsh > \"${fpath[1]}/_tarnwick-cli\"\n",
       ZshCompletion},
      {"fish",
       "Generate the autocompletion script for the fish shell.\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\ttarnwick-cli completion fish > ~/.config/fish/completions/tarnwick-cli.fish\n",
       FishCompletion},
  };
  for (const Shell& sh : shells) {
    auto cmd = std::make_unique<Command>(
        sh.name, std::string("Generate the autocompletion script for ") + sh.name, sh.how);
    cmd->framework = true;
    auto gen = sh.gen;
    cmd->run = [gen](Command& self, const std::vector<std::string>&) {
      WriteOut(gen(*self.Root()));
      return util::Error();
    };
    completion->AddCommand(std::move(cmd));
  }
  return completion;
}

std::unique_ptr<Command> MakeHelpCommand() {
  auto help = std::make_unique<Command>(
      "help", "Help about any command",
      "Help provides help for any command in the application.\n"
      "Simply type tarnwick-cli help [path to command] for full details.");
  help->framework = true;
  help->run = [](Command& self, const std::vector<std::string>& args) {
    Command* target = self.Root();
    for (const auto& a : args) {
      Command* next = target->FindChild(a);
      if (!next) {
        WriteOut("Unknown help topic " + util::Quote(a) + "\n");
        WriteOut(self.Root()->UsageText());
        return util::Error();
      }
      target = next;
    }
    WriteOut(target->HelpText());
    return util::Error();
  };
  return help;
}

void AddHelpFlags(Command& cmd) {
  if (!cmd.FindFlag("help")) {
    cmd.AddFlag(Flag{"help", 'h', FlagType::Bool, "false", "help for " + cmd.name});
  }
  for (const auto& c : cmd.Children()) AddHelpFlags(*c);
}

}  // namespace

void AddFrameworkCommands(Command& root) {
  root.AddCommand(MakeCompletionCommand());
  root.AddCommand(MakeHelpCommand());
  if (!root.version.empty()) {
    root.AddFlag(Flag{"version", 'v', FlagType::Bool, "false", "version for " + root.name});
  }
  AddHelpFlags(root);
}

Outcome Execute(Command& root, const std::vector<std::string>& args) {
  // Find the command: follow non-flag words down the tree.
  Command* cmd = &root;
  std::vector<std::string> rest = args;
  for (;;) {
    auto words = StripFlags(rest, *cmd);
    if (words.empty()) break;
    Command* next = cmd->FindChild(words[0]);
    if (!next) break;
    rest = WithoutFirst(rest, words[0]);
    cmd = next;
  }
  if (cmd == &root && !root.Children().empty()) {
    auto words = StripFlags(rest, root);
    if (!words.empty()) {
      util::Error err("unknown command " + util::Quote(words[0]) + " for " +
                      util::Quote(root.Path()) + Suggestions(root, words[0]));
      WriteErr("Error: " + err.Text() + "\n");
      WriteErr("Run '" + root.Path() + " --help' for usage.\n");
      return {err, cmd};
    }
  }

  auto fail = [&](const util::Error& err) -> Outcome {
    if (!cmd->silence_errors && !err.Is(ErrNoUsage)) {
      WriteErr("Error: " + err.Text() + "\n");
      WriteErr(cmd->UsageText() + "\n");
    }
    return {err, cmd};
  };

  auto positional = ParseFlags(*cmd, rest);
  if (!positional) return fail(positional.error());

  if (const Flag* help = cmd->FindFlag("help"); help && help->BoolValue()) {
    WriteOut(cmd->HelpText());
    return {util::Error(), cmd};
  }
  if (cmd == &root && !root.version.empty()) {
    if (const Flag* v = root.FindFlag("version"); v && v->BoolValue()) {
      WriteOut(root.name + " version " + root.version + "\n");
      return {util::Error(), cmd};
    }
  }
  if (!cmd->Runnable()) {
    WriteOut(cmd->HelpText());
    return {util::Error(), cmd};
  }

  // Persistent pre-run hooks of the ancestors, root first, then the
  // command's own pre-run and handler.
  std::vector<Command*> chain;
  for (Command* c = cmd; c; c = const_cast<Command*>(c->Parent())) chain.insert(chain.begin(), c);
  for (Command* c : chain) {
    if (c->persistent_pre_run) {
      if (auto err = c->persistent_pre_run(*cmd, *positional)) return fail(err);
    }
  }
  if (cmd->pre_run) {
    if (auto err = cmd->pre_run(*cmd, *positional)) return fail(err);
  }
  if (auto err = cmd->run(*cmd, *positional)) return fail(err);
  return {util::Error(), cmd};
}

}  // namespace cli

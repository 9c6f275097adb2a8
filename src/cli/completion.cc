// Shell completion scripts, generated from the command tree so that they
// always offer exactly the commands and flags the program accepts.
#include <functional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "util/quote.h"

namespace cli {

namespace {

std::string Id(const Command& c) {
  std::string id = c.Parent() ? Id(*c.Parent()) + "_" + c.name : "root";
  for (char& ch : id) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_') ch = '_';
  }
  return id;
}

void Walk(const Command& c, const std::function<void(const Command&)>& f) {
  f(c);
  for (const auto& child : c.Children()) Walk(*child, f);
}

std::vector<const Flag*> AllFlags(const Command& c) {
  auto flags = c.LocalFlags();
  for (const Flag* f : c.InheritedFlags()) flags.push_back(f);
  return flags;
}

std::string FlagWords(const Command& c) {
  std::string out;
  for (const Flag* f : AllFlags(c)) {
    out += " --" + f->name;
    if (f->shorthand) out += std::string(" -") + f->shorthand;
  }
  return out;
}

}  // namespace

std::string BashCompletion(const Command& root) {
  const std::string prog = root.name;
  std::string fn = "__" + Id(root) + "_" + prog;
  for (char& ch : fn) {
    if (ch == '-') ch = '_';
  }
  std::string transitions, words, value_flags;
  Walk(root, [&](const Command& c) {
    for (const auto& child : c.Children()) {
      transitions += "            " + Id(c) + "/" + child->name + ") cmd=" + Id(*child) + " ;;\n";
    }
    std::string w;
    for (const auto& child : c.Children()) {
      if (!child->hidden) w += " " + child->name;
    }
    w += FlagWords(c);
    words +=
        "        " + Id(c) + ") words=" + util::SingleQuote(w.empty() ? w : w.substr(1)) + " ;;\n";
    for (const Flag* f : c.LocalFlags()) {
      if (f->type != FlagType::String) continue;
      value_flags += "|--" + f->name;
      if (f->shorthand) value_flags += std::string("|-") + f->shorthand;
    }
  });
  std::string out;
  out += "# bash completion for " + prog + "\n";
  out += fn + "()\n{\n";
  out += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  out += "    local cmd=root i words\n";
  out += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
  out += "        case \"$cmd/${COMP_WORDS[i]}\" in\n" + transitions + "        esac\n    done\n";
  if (!value_flags.empty()) {
    out += "    # A flag's value: leave it to the default (file name) completion.\n";
    out += "    case \"$prev\" in\n        " + value_flags.substr(1) +
           ") COMPREPLY=(); return 0 ;;\n    esac\n";
  }
  out += "    case \"$cmd\" in\n" + words + "    esac\n";
  out += "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
  out += "}\n";
  out += "complete -o default -F " + fn + " " + prog + "\n";
  return out;
}

std::string ZshCompletion(const Command& root) {
  const std::string prog = root.name;
  auto esc = [](const std::string& s) {
    std::string out;
    for (char ch : s) {
      if (ch == ':' || ch == '\\') out.push_back('\\');
      if (ch == '\'') {
        out += "'\\''";
        continue;
      }
      out.push_back(ch);
    }
    return out;
  };
  std::string transitions, cases;
  Walk(root, [&](const Command& c) {
    for (const auto& child : c.Children()) {
      transitions += "      " + Id(c) + "/" + child->name + ") cmd=" + Id(*child) + " ;;\n";
    }
    std::string subs, flags;
    for (const auto& child : c.Children()) {
      if (!child->hidden) subs += " '" + esc(child->name) + ":" + esc(child->short_help) + "'";
    }
    for (const Flag* f : AllFlags(c)) {
      flags += " '--" + esc(f->name) + ":" + esc(f->usage) + "'";
      if (f->shorthand) flags += std::string(" '-") + f->shorthand + ":" + esc(f->usage) + "'";
    }
    cases += "    " + Id(c) + ")\n      subs=(" + subs + " )\n      flags=(" + flags + " )\n      ;;\n";
  });
  std::string out;
  out += "#compdef " + prog + "\n\n";
  out += "_" + prog + "() {\n";
  out += "  local cmd=root i\n  local -a subs flags\n";
  out += "  for ((i = 2; i < CURRENT; i++)); do\n    case \"$cmd/${words[i]}\" in\n" + transitions +
         "    esac\n  done\n";
  out += "  case $cmd in\n" + cases + "  esac\n";
  out += "  if [[ $PREFIX == -* ]]; then\n    _describe -t flags 'flag' flags\n";
  out += "  elif (( ${#subs} )); then\n    _describe -t commands 'command' subs\n";
  out += "  else\n    _files\n  fi\n}\n\n";
  out += "if [ \"$funcstack[1]\" = \"_" + prog + "\" ]; then\n  _" + prog + " \"$@\"\nelse\n  compdef _" +
         prog + " " + prog + "\nfi\n";
  return out;
}

std::string FishCompletion(const Command& root) {
  const std::string prog = root.name;
  auto fq = [](const std::string& s) {
    std::string out = "'";
    for (char ch : s) {
      if (ch == '\'' || ch == '\\') out.push_back('\\');
      out.push_back(ch);
    }
    return out + "'";
  };
  std::string out = "# fish completion for " + prog + "\n";
  out += "complete -c " + prog + " -f\n";
  Walk(root, [&](const Command& c) {
    // Condition: the words typed so far lead to this command.
    std::string cond;
    if (!c.Parent()) {
      cond = "__fish_use_subcommand";
    } else {
      std::vector<std::string> path;
      for (const Command* p = &c; p->Parent(); p = p->Parent()) path.insert(path.begin(), p->name);
      cond = "__fish_seen_subcommand_from " + path.back();
      for (std::size_t i = 0; i + 1 < path.size(); ++i) cond += "; and __fish_seen_subcommand_from " + path[i];
    }
    for (const auto& child : c.Children()) {
      if (child->hidden) continue;
      out += "complete -c " + prog + " -n " + fq(cond) + " -a " + fq(child->name) + " -d " +
             fq(child->short_help) + "\n";
    }
    for (const Flag* f : c.LocalFlags()) {
      out += "complete -c " + prog + (c.Parent() ? " -n " + fq(cond) : std::string()) + " -l " +
             f->name;
      if (f->shorthand) out += std::string(" -s ") + f->shorthand;
      if (f->type == FlagType::String) out += " -r -F";
      out += " -d " + fq(f->usage) + "\n";
    }
  });
  return out;
}

}  // namespace cli

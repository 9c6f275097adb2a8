/*
 * Turns one command line into a list of arguments in stages, without running a shell. The lexer
 * first cuts the line into words made of segments that remember their kind and quoting. Each word
 * then goes through brace expansion, tilde expansion and finally parameter and arithmetic
 * expansion with splitting at blanks, which appends to one list of fields. The order matters:
 * values from the environment arrive after the brace and tilde stages, so braces or a tilde inside
 * them stay plain text. The first error ends the work and no partial list is returned. QuoteArg
 * goes the other way and writes one value as one word.
 */
#include "shell/split.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "shell/arith.h"
#include "util/quote.h"

namespace shell {

namespace {

// Brace lists multiply words; a line of a few dozen groups must not exhaust
// memory before exec would refuse the argument list anyway.
constexpr std::size_t kMaxWords = 10000;
// Bounds the recursion of expandBraces, whose depth grows by one for an alternative inside a group
// and also for the text to the right of a group.
constexpr int kMaxBraceNesting = 64;

util::Error splitError(std::string_view msg) {
  return util::Error("cannot split command line: " + std::string(msg));
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One piece of a word before expansion.
enum class segKind { lit, param, arith };
// Pieces stay apart so that quoting survives until the last stage: a"b c"$X becomes an unquoted
// literal a, a quoted literal "b c" and an unquoted param X.
struct seg {
  segKind kind;
  // Literal text, variable name or arithmetic expression.
  std::string text;
  // Literal: quoted or escaped, so not brace syntax and not a tilde prefix.
  // Expansion: inside double quotes, so its result is not split at blanks.
  bool quoted;
};
using word = std::vector<seg>;

// Reads the line into words of segments; expansion happens afterwards.
class lexer {
 public:
  explicit lexer(std::string_view s) : s_(s) {}

  // Each branch must either move i_ forward or set err, or the loop would not end. The words are
  // moved out at the end, so a lexer serves for one run.
  util::Expected<std::vector<word>> Run() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      util::Error err;
      if (isBlank(c)) {
        endWord();
        ++i_;
      } else if (c == '#' && !inWord_) {
        // Stops on the newline rather than after it, so the next pass treats it as a blank. In
        // "a#b" the "#" is reached inside a word and stays ordinary text.
        std::size_t nl = s_.find('\n', i_);
        i_ = nl == std::string_view::npos ? s_.size() : nl;
      } else if (c == '\'') {
        err = singleQuoted();
      } else if (c == '"') {
        err = doubleQuoted();
      } else if (c == '\\') {
        if (i_ + 1 >= s_.size()) {
          // A backslash that ends the line has nothing to escape and stands for itself.
          lit(std::string_view("\\"), true);
          ++i_;
        } else if (s_[i_ + 1] == '\n') {
          // Adds no text and does not end the word, so "ab", backslash, newline, "cd" reads as the
          // single word abcd.
          i_ += 2;
        } else {
          // Marked as quoted so that an escaped "{", "," or "~" is not taken for syntax by the
          // later stages.
          lit(s_.substr(i_ + 1, 1), true);
          i_ += 2;
        }
      } else if (c == '$') {
        err = dollar(false);
      } else if (c == '`') {
        err = splitError("command substitution is not supported");
      } else if (c == '|' || c == '&' || c == ';' || c == '<' || c == '>' || c == '(' ||
                 c == ')') {
        err = operatorError();
      } else {
        lit(s_.substr(i_, 1), false);
        ++i_;
      }
      if (err) return util::Fail(err);
    }
    endWord();
    return std::move(words_);
  }

 private:
  void lit(std::string_view text, bool quoted) {
    // Set even for empty text, which is how '' and "" come to count as words.
    inWord_ = true;
    // Joins only neighbours with the same quoting; mixing them would lose which characters may act
    // as brace or tilde syntax.
    if (!cur_.empty() && cur_.back().kind == segKind::lit && cur_.back().quoted == quoted) {
      cur_.back().text.append(text);
    } else {
      cur_.push_back({segKind::lit, std::string(text), quoted});
    }
  }

  void expansion(segKind kind, std::string_view text, bool quoted) {
    inWord_ = true;
    cur_.push_back({kind, std::string(text), quoted});
  }

  void endWord() {
    if (inWord_) words_.push_back(std::move(cur_));
    // Needed after the move as well, since a moved-from vector has no specified content.
    cur_.clear();
    inWord_ = false;
  }

  util::Error operatorError() {
    if (i_ + 1 < s_.size() && (s_[i_] == '<' || s_[i_] == '>') && s_[i_ + 1] == '(') {
      return splitError("process substitution is not supported");
    }
    static constexpr std::string_view kTwo[] = {"||", "&&", ";;", "|&", "&>", ">>",
                                                "<<", ">&", "<&", "<>", ">|"};
    std::string_view op = s_.substr(i_, 1);
    // Starts from the single character and prefers a two-character match, so "a && b" is reported
    // with "&&" and not "&". Near the end of the line substr just returns fewer characters.
    for (std::string_view t : kTwo) {
      if (s_.substr(i_, 2) == t) op = t;
    }
    return splitError("unsupported shell operator " + util::Quote(op));
  }

  util::Error singleQuoted() {
    std::size_t close = s_.find('\'', i_ + 1);
    if (close == std::string_view::npos) return splitError("unterminated single quote");
    lit(s_.substr(i_ + 1, close - i_ - 1), true);
    i_ = close + 1;
    return {};
  }

  util::Error doubleQuoted() {
    ++i_;
    lit(std::string_view(), true);  // "" is a word of its own
    for (;;) {
      if (i_ >= s_.size()) return splitError("unterminated double quote");
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return {};
      }
      // A backslash as the very last character skips this block, is added as text, and the next
      // pass reports the missing quote.
      if (c == '\\' && i_ + 1 < s_.size()) {
        char n = s_[i_ + 1];
        if (n == '\n') {
          i_ += 2;
          continue;
        }
        if (n == '$' || n == '`' || n == '"' || n == '\\') {
          lit(s_.substr(i_ + 1, 1), true);
          i_ += 2;
          continue;
        }
        // Before any other character the backslash itself is kept: "\d" inside double quotes gives
        // both characters, the d being read on the next pass.
        lit(s_.substr(i_, 1), true);
        ++i_;
        continue;
      }
      if (c == '$') {
        if (util::Error err = dollar(true)) return err;
        continue;
      }
      if (c == '`') return splitError("command substitution is not supported");
      lit(s_.substr(i_, 1), true);
      ++i_;
    }
  }

  // At a "$": an expansion, a refused form, or a plain dollar sign.
  util::Error dollar(bool quoted) {
    // i_ stays on the "$" while j and k look ahead, so error messages can quote the form from its
    // start.
    std::size_t j = i_ + 1;
    char n = j < s_.size() ? s_[j] : '\0';
    if (j >= s_.size()) {
      lit(std::string_view("$"), quoted);
      ++i_;
      return {};
    }
    if (n == '(') {
      if (j + 1 < s_.size() && s_[j + 1] == '(') {
        auto end = FindArithmeticEnd(s_, j + 2);
        if (!end) return splitError(end.error().Text());
        // The end index is that of the closing "))". For "$((1+2))" at 0 the text starts at 3 and
        // the end is 6, so "1+2" is taken and reading goes on at 8.
        expansion(segKind::arith, s_.substr(j + 2, *end - (j + 2)), quoted);
        i_ = *end + 2;
        return {};
      }
      return splitError("command substitution is not supported");
    }
    if (n == '{') {
      std::size_t k = j + 1;
      if (k < s_.size() && isNameStart(s_[k])) {
        while (k < s_.size() && isNameChar(s_[k])) ++k;
      }
      // The first test refuses an empty name, the last anything between name and "}". For
      // "${HOME}" at 0, j is 1 and k stops at 6, giving four characters from index 2.
      if (k > j + 1 && k < s_.size() && s_[k] == '}') {
        expansion(segKind::param, s_.substr(j + 1, k - j - 1), quoted);
        i_ = k + 1;
        return {};
      }
      std::size_t close = s_.find('}', j);
      if (close == std::string_view::npos) return splitError("unterminated \"${\"");
      return splitError("unsupported parameter expansion " +
                        QuoteShort(s_.substr(i_, close + 1 - i_)));
    }
    if (isNameStart(n)) {
      std::size_t k = j;
      while (k < s_.size() && isNameChar(s_[k])) ++k;
      expansion(segKind::param, s_.substr(j, k - j), quoted);
      i_ = k;
      return {};
    }
    if (isDigit(n) || std::string_view("@*#?-$!").find(n) != std::string_view::npos) {
      return splitError("special parameter " + util::Quote(s_.substr(i_, 2)) +
                        " is not supported");
    }
    if (n == '[') return splitError("\"$[...]\" is not supported, use \"$((...))\"");
    // Applies outside double quotes only: within them a '"' after "$" closes the string and a "'"
    // is ordinary, so the "$" is plain text there.
    if (!quoted && (n == '\'' || n == '"')) {
      return splitError("\"$'...'\" and \"$\\\"...\\\"\" quoting are not supported");
    }
    // Consumes the "$" alone; the character after it is read by the caller under its usual rules.
    lit(std::string_view("$"), quoted);
    ++i_;
    return {};
  }

  // A view, not a copy: the line must outlive the lexer. The segments own their text, so the
  // finished words do not depend on it.
  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<word> words_;
  word cur_;
  bool inWord_ = false;
};

// Brace expansion works on single characters of unquoted text; quoted text
// and expansions stay whole.
word explode(const word& w) {
  word out;
  for (const seg& s : w) {
    if (s.kind == segKind::lit && !s.quoted) {
      for (char c : s.text) out.push_back({segKind::lit, std::string(1, c), false});
    } else {
      out.push_back(s);
    }
  }
  return out;
}

// Undoes explode once braces are gone. expandTilde relies on it, since it looks for the whole
// prefix in the first segment; "~/src" would otherwise be five segments. Text from different
// alternatives joins too, so "{~,x}/a" yields "~/a".
word merge(const word& w) {
  word out;
  for (const seg& s : w) {
    if (s.kind == segKind::lit && !out.empty() && out.back().kind == segKind::lit &&
        out.back().quoted == s.quoted) {
      out.back().text += s.text;
    } else {
      out.push_back(s);
    }
  }
  return out;
}

bool isChar(const seg& s, char c) {
  return s.kind == segKind::lit && !s.quoted && s.text.size() == 1 && s.text[0] == c;
}

// "{1..5}", "{a..e}" and the same with "..step": sequences, which this
// splitter does not generate.
bool isSequence(const word& w, std::size_t open, std::size_t close) {
  // Collects the text between the braces. One quoted or expanded segment is enough to make it no
  // sequence.
  std::string body;
  for (std::size_t k = open + 1; k < close; ++k) {
    if (w[k].kind != segKind::lit || w[k].quoted) return false;
    body += w[k].text;
  }
  auto isInt = [](std::string_view t) {
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
    if (t.empty()) return false;
    for (char c : t) {
      if (!isDigit(c)) return false;
    }
    return true;
  };
  auto isLetter = [](std::string_view t) {
    return t.size() == 1 && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'));
  };
  std::vector<std::string_view> parts;
  std::string_view rest = body;
  for (;;) {
    std::size_t p = rest.find("..");
    // When no ".." is left, p is npos and substr takes the whole remainder: "1..5..2" gives "1",
    // "5" and "2".
    parts.push_back(rest.substr(0, p));
    if (p == std::string_view::npos) break;
    rest.remove_prefix(p + 2);
  }
  if (parts.size() != 2 && parts.size() != 3) return false;
  if (parts.size() == 3 && !isInt(parts[2])) return false;
  // Both ends must be of the same sort, so "{1..c}" is no sequence and stays literal.
  return (isInt(parts[0]) && isInt(parts[1])) || (isLetter(parts[0]) && isLetter(parts[1]));
}

// Expects a word from explode, as isChar matches single-character segments. It expands the
// leftmost pair that has a comma and recurses into each alternative and the text after the pair.
// In "a{b,c}d" the pair is 1 to 5 and the alternatives end at 3 and 5; with the tail "d" this
// appends abd and acd.
util::Error expandBraces(const word& w, std::vector<word>& out, int nesting) {
  if (nesting > kMaxBraceNesting) return splitError("brace lists nested too deeply");
  // Match braces in one pass: close[i] is the "}" of the "{" at i (0 when it
  // has none), hasComma[i] whether the pair holds a top-level comma.
  std::vector<std::size_t> close(w.size(), 0);
  std::vector<char> hasComma(w.size(), 0);
  std::vector<std::size_t> open;
  for (std::size_t k = 0; k < w.size(); ++k) {
    if (isChar(w[k], '{')) {
      open.push_back(k);
    } else if (isChar(w[k], '}') && !open.empty()) {
      close[open.back()] = k;
      open.pop_back();
    } else if (isChar(w[k], ',') && !open.empty()) {
      // A comma belongs to the innermost brace still open, so in "{{a,b}}" only the inner pair is
      // a list.
      hasComma[open.back()] = 1;
    }
  }
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (close[i] == 0) continue;  // not a "{", or one without its "}": literal
    if (!hasComma[i]) {
      // "{}", "{a}": literal, as in the shell.
      if (close[i] - i <= 64 && isSequence(w, i, close[i])) {
        return splitError("brace sequence expressions such as \"{1..3}\" are not supported");
      }
      continue;
    }
    // Positions where alternatives end. Commas in inner pairs are skipped and left to the
    // recursion: "{a,{b,c}}" ends at 2 and 8, and its second alternative is "{b,c}".
    std::vector<std::size_t> ends;
    for (std::size_t k = i + 1, depth = 0; k < close[i]; ++k) {
      if (isChar(w[k], '{') && close[k] != 0) {
        ++depth;
      } else if (depth > 0 && isChar(w[k], '}')) {
        --depth;
      } else if (depth == 0 && isChar(w[k], ',')) {
        ends.push_back(k);
      }
    }
    // The closing brace ends the last alternative, so one comma gives two, empty ones included:
    // "x{a,}" becomes xa and x.
    ends.push_back(close[i]);
    // The tail is expanded once and reused for every alternative.
    std::vector<word> tails;
    if (util::Error err =
            expandBraces(word(w.begin() + close[i] + 1, w.end()), tails, nesting + 1)) {
      return err;
    }
    std::size_t from = i + 1;
    for (std::size_t e : ends) {
      std::vector<word> alts;
      if (util::Error err =
              expandBraces(word(w.begin() + from, w.begin() + e), alts, nesting + 1)) {
        return err;
      }
      from = e + 1;
      for (const word& a : alts) {
        // The rightmost group varies fastest: "{a,b}{c,d}" gives ac, ad, bc, bd.
        for (const word& t : tails) {
          if (out.size() >= kMaxWords) return splitError("brace lists give too many words");
          word r(w.begin(), w.begin() + i);
          r.insert(r.end(), a.begin(), a.end());
          r.insert(r.end(), t.begin(), t.end());
          out.push_back(std::move(r));
        }
      }
    }
    // Later groups are already expanded in the tails, so going on would expand them twice.
    return {};
  }
  if (out.size() >= kMaxWords) return splitError("brace lists give too many words");
  out.push_back(w);
  return {};
}

// Looks up the named user, or the effective user when name is null.
std::optional<std::string> homeOfUser(const char* name) {
  struct passwd pw;
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (name) {
    // A user without an entry is reported as success with a null result, so both need checking.
    if (getpwnam_r(name, &pw, buf.data(), buf.size(), &result) != 0 || !result) return {};
  } else {
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result) return {};
  }
  // Copied because pw_dir points into buf, which ends with this function.
  return std::string(result->pw_dir);
}

// The directory a tilde prefix stands for, or nothing to leave it as is.
std::optional<std::string> tildeValue(const std::string& user) {
  if (user.empty()) {
    // Only an unset HOME falls back to the user database; one set to an empty string is used as it
    // is.
    if (const char* home = std::getenv("HOME")) return std::string(home);
    return homeOfUser(nullptr);
  }
  if (user == "+" || user == "-") {
    if (const char* dir = std::getenv(user == "+" ? "PWD" : "OLDPWD")) return std::string(dir);
    return {};
  }
  return homeOfUser(user.c_str());
}

// A leading "~" up to the first unquoted "/" (or the end of the word)
// becomes a directory; any quoted or expanded character in the prefix keeps
// it literal.
void expandTilde(word& w) {
  if (w.empty() || w[0].kind != segKind::lit || w[0].quoted || !w[0].text.starts_with('~')) {
    return;
  }
  const std::string& text = w[0].text;
  std::size_t slash = text.find('/');
  // Without a slash the prefix runs on into a quoted or expanded segment, as in ~"bob" or ~$X, and
  // the word stays as typed.
  if (slash == std::string::npos && w.size() > 1) return;
  std::size_t end = slash == std::string::npos ? text.size() : slash;
  // For "~bob/x" the slash is at 4 and the user is "bob"; for a bare "~" the user is empty.
  auto dir = tildeValue(text.substr(1, end - 1));
  if (!dir) return;
  // Copied before w[0] is replaced, because text refers to the string inside it.
  std::string rest = text.substr(end);
  w[0] = seg{segKind::lit, *dir, true};
  if (!rest.empty()) w.insert(w.begin() + 1, seg{segKind::lit, rest, false});
}

// Expands one word into zero or more fields.
util::Error expandWord(const word& w, std::vector<std::string>& out) {
  std::string cur;
  // Tells an empty field from no field: with X unset, "$X" in double quotes gives one empty field
  // and a bare $X gives none.
  bool have = false;
  for (const seg& s : w) {
    std::string value;
    if (s.kind == segKind::lit) {
      cur += s.text;
      if (s.quoted || !s.text.empty()) have = true;
      continue;
    }
    if (s.kind == segKind::param) {
      if (const char* v = std::getenv(s.text.c_str())) value = v;
    } else {
      auto v = EvalArithmetic(s.text);
      if (!v) {
        return splitError(QuoteShort("$((" + s.text + "))") + ": " + v.error().Text());
      }
      value = std::to_string(*v);
    }
    if (s.quoted) {
      cur += value;
      have = true;
      continue;
    }
    // Blanks in an unquoted value end the current field, while its edges join the neighbouring
    // text. With X set to "1 2", a$X"b" gives a1 and 2b. A run of blanks adds no empty fields,
    // since have is false after the first.
    for (char c : value) {
      if (isBlank(c)) {
        if (have) out.push_back(std::move(cur));
        cur.clear();
        have = false;
      } else {
        cur.push_back(c);
        have = true;
      }
    }
  }
  if (have) out.push_back(std::move(cur));
  return {};
}

}  // namespace

util::Expected<std::vector<std::string>> Split(std::string_view line) {
  auto words = lexer(line).Run();
  if (!words) return util::Fail(words.error());
  std::vector<std::string> fields;
  std::vector<word> expanded;
  for (const word& w : *words) {
    // Emptied for each word because expandBraces counts what is already in the list against its
    // limit.
    expanded.clear();
    if (util::Error err = expandBraces(explode(w), expanded, 0)) return util::Fail(err);
    for (const word& e : expanded) {
      word m = merge(e);
      expandTilde(m);
      if (util::Error err = expandWord(m, fields)) return util::Fail(err);
      // The brace limit holds per word; this one covers the fields of the whole line, including
      // those gained by splitting values.
      if (fields.size() > kMaxWords) return util::Fail(splitError("too many words"));
    }
  }
  if (fields.empty()) return util::Fail(splitError("empty command"));
  return fields;
}

std::string QuoteArg(std::string_view value) {
  // Characters with a meaning to Split, such as "~", "{", "#" and "$", are left out, so a value
  // holding one gets quoted.
  auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.,:/=+").find(c) != std::string_view::npos;
  };
  // An empty value starts as not plain, because written bare it would vanish from the line.
  bool plain = !value.empty();
  for (char c : value) {
    if (!safe(c)) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(value);
  return util::SingleQuote(value);
}

}  // namespace shell

/*
 * Computes an arithmetic expansion in two passes over text: "$" forms are replaced by their values
 * first, then the result is split into tokens and evaluated by recursive descent while it is
 * parsed. A bare name sends its environment value through both passes again, one depth further
 * down. All these rounds share one context by reference, which holds remembered values and the
 * counters that bound the work. Within a round the first error is kept and the parsing methods
 * unwind with dummy values, so a number counts only after the error has been checked.
 */
#include "shell/arith.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/quote.h"

namespace shell {

namespace {

// Variables whose values name other variables are evaluated recursively; a
// loop such as A=A must end somewhere.
constexpr int kMaxDepth = 64;
// Nesting of one expansion in total, across the variables and "$((...))" it
// reaches: a bound per level alone let a variable that refers to itself
// through parentheses multiply it by kMaxDepth and overflow the stack.
constexpr int kMaxNesting = 1024;

// Plain ranges instead of <cctype>: the answer doesn't depend on the locale, and a negative char
// is simply no match.
bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }


// Wrapping arithmetic, as shells do on overflow (no undefined behaviour).
std::int64_t wrapAdd(std::int64_t a, std::int64_t b) {
  // Unsigned sums are taken modulo 2^64, so the largest value plus 1 becomes the smallest one.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrapSub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::int64_t wrapMul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

// Shared by the evaluations of one expansion. A variable's value is read
// from an environment that does not change meanwhile, so its value counts
// the same wherever the name appears: evaluated once, it is remembered.
// Without that, "A1=A0+A0, A2=A1+A1, ..." took time exponential in the chain.
// Only values are remembered: an error may depend on the depth it was met at.
struct evalContext {
  std::unordered_map<std::string, std::int64_t> values;
  // Text produced by substitutions: "$A$A..." with long values could still
  // grow a lot, so the total is bounded.
  std::size_t substituted = 0;
  // Open recursions of the parser and of evalAt, all levels together.
  int nest = 0;
};

// Counts the bytes that "$NAME" and "${NAME}" insert. Results of "$((...))" are not counted, being
// at most 20 characters each.
constexpr std::size_t kMaxSubstituted = 1 << 20;

// Declared early because the recursion is mutual: both substitute and evaluator::variable call
// back into evalAt.
util::Expected<std::int64_t> evalAt(std::string_view expr, int depth, evalContext& ctx);

// Replaces "$NAME", "${NAME}" and nested "$((...))" by their values.
util::Expected<std::string> substitute(std::string_view s, int depth, evalContext& ctx) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '$') {
      out.push_back(s[i++]);
      continue;
    }
    if (s.substr(i, 3) == "$((") {
      // The offset returned counts from the start of s, not from the body. For "$((1+2))" at i = 0
      // the body starts at 3 and the end is 6, so three characters are evaluated and scanning goes
      // on at 8.
      auto end = FindArithmeticEnd(s, i + 3);
      if (!end) return util::Fail(end.error());
      auto v = evalAt(s.substr(i + 3, *end - (i + 3)), depth + 1, ctx);
      if (!v) return util::Fail(v.error());
      // The value goes back in as text and is parsed again: "2-$((0-3))" becomes "2--3", which the
      // tokenizer reads as two minus signs, giving 5.
      out += std::to_string(*v);
      i = *end + 2;
      continue;
    }
    std::size_t j = i + 1;
    bool braced = j < s.size() && s[j] == '{';
    if (braced) ++j;
    std::size_t nameStart = j;
    if (j < s.size() && isNameStart(s[j])) {
      while (j < s.size() && isNameChar(s[j])) ++j;
    }
    std::string name(s.substr(nameStart, j - nameStart));
    // Without a valid name, or with anything but "}" after a braced one, the form is refused:
    // "$1", "${}" and "${A:-1}" all end here. The message shows a braced form up to its "}",
    // otherwise just two characters.
    if (name.empty() || (braced && (j >= s.size() || s[j] != '}'))) {
      std::size_t close = braced ? s.find('}', i) : std::string_view::npos;
      std::string_view form = s.substr(i, close == std::string_view::npos ? 2 : close + 1 - i);
      return util::Fail("unsupported expansion " + QuoteShort(form));
    }
    if (braced) ++j;
    // The value is pasted as text, without parentheses: with A set to "1+2", "$A*2" is 1+2*2 = 5,
    // while the bare name in "A*2" gives 6. An unset variable adds nothing. Pasted text is not
    // scanned again, so a "$" inside it reaches the tokenizer as an unexpected character.
    if (const char* v = std::getenv(name.c_str())) {
      std::size_t len = std::strlen(v);
      // Counted before the append, so an oversized value is refused before it is copied. The total
      // runs on across nested rounds.
      ctx.substituted += len;
      if (ctx.substituted > kMaxSubstituted) return util::Fail("arithmetic expansion too large");
      out.append(v, len);
    }
    i = j;
  }
  return out;
}

// One method per precedence level, from ternary (loosest) down to primary; each takes its operands
// from the next tighter level. An object serves one Run, since tokens and position are not reset.
class evaluator {
 public:
  evaluator(std::string_view s, int depth, evalContext& ctx) : s_(s), depth_(depth), ctx_(ctx) {}

  util::Expected<std::int64_t> Run() {
    tokenize();
    std::int64_t v = 0;
    if (err_.empty()) {
      if (toks_.empty()) {
        fail("empty expression");
      } else {
        v = ternary();
        // Parsing stops at the first token that can't continue the expression, so leftovers must
        // be reported: in "1 2" the 2 is a syntax error.
        if (err_.empty() && pos_ < toks_.size()) {
          fail("syntax error near " + QuoteShort(toks_[pos_].text));
        }
      }
    }
    if (!err_.empty()) return util::Fail(err_);
    return v;
  }

 private:
  enum class kind { number, name, op };
  struct token {
    kind k;
    std::string text;
    std::int64_t value = 0;
  };

  // Unary operators, parentheses, "**" and "?:" recurse; hostile input must
  // not exhaust the stack.
  struct nesting {
    // The count goes up even when the limit is hit, because the destructor lowers it in every
    // case. A method that opens a guard must check err_ before it recurses further.
    explicit nesting(evaluator& e) : e_(e) {
      if (++e_.ctx_.nest > kMaxNesting) e_.fail("expression nested too deeply");
    }
    ~nesting() { --e_.ctx_.nest; }
    evaluator& e_;
  };

  // Later messages are usually consequences of the first, so they are dropped.
  void fail(std::string msg) {
    if (err_.empty()) err_ = std::move(msg);
  }

  void tokenize() {
    // Tried before kOps, otherwise "+=" would be split into "+" and a stray "=".
    static constexpr std::string_view kAssign[] = {"<<=", ">>=", "**=", "+=", "-=", "*=", "/=",
                                                    "%=",  "&=",  "^=",  "|="};
    // The first match wins, so longer operators must stand before their own prefixes: with "*"
    // ahead of "**", "2**3" would turn into two multiplications.
    static constexpr std::string_view kOps[] = {"**", "<<", ">>", "<=", ">=", "==", "!=",
                                                "&&", "||", "+",  "-",  "*",  "/",  "%",
                                                "<",  ">",  "&",  "^",  "|",  "!",  "~",
                                                "?",  ":",  "(",  ")"};
    std::size_t i = 0;
    while (i < s_.size() && err_.empty()) {
      char c = s_[i];
      if (isSpace(c)) {
        ++i;
        continue;
      }
      if (isDigit(c)) {
        // Letters are taken along with the digits, for "0x1F" and so that "12ab" is one invalid
        // number instead of a number followed by a name.
        std::size_t j = i;
        while (j < s_.size() && isNameChar(s_[j])) ++j;
        token t{kind::number, std::string(s_.substr(i, j - i))};
        if (!parseNumber(t.text, t.value)) fail("invalid number " + QuoteShort(t.text));
        toks_.push_back(std::move(t));
        i = j;
        continue;
      }
      if (isNameStart(c)) {
        std::size_t j = i;
        while (j < s_.size() && isNameChar(s_[j])) ++j;
        toks_.push_back({kind::name, std::string(s_.substr(i, j - i))});
        i = j;
        continue;
      }
      std::string_view rest = s_.substr(i);
      if (rest.starts_with("++") || rest.starts_with("--")) {
        // "--1" is two minus signs; only next to a name is it a decrement.
        std::size_t k = i + 2;
        while (k < s_.size() && isSpace(s_[k])) ++k;
        bool nextName = k < s_.size() && isNameStart(s_[k]);
        bool prevName = !toks_.empty() && toks_.back().k == kind::name;
        if (nextName || prevName) {
          fail("increment and decrement are not supported");
          return;
        }
        // One sign is pushed and the second is looked at again in the next round.
        toks_.push_back({kind::op, std::string(1, c)});
        ++i;
        continue;
      }
      bool matched = false;
      for (std::string_view a : kAssign) {
        if (rest.starts_with(a)) {
          fail("assignment is not supported");
          return;
        }
      }
      for (std::string_view op : kOps) {
        if (rest.starts_with(op)) {
          toks_.push_back({kind::op, std::string(op)});
          i += op.size();
          matched = true;
          break;
        }
      }
      if (matched) continue;
      if (c == '=') {
        fail("assignment is not supported");
      } else if (c == ',') {
        fail("the comma operator is not supported");
      } else {
        fail("unexpected character " + util::Quote(std::string_view(&s_[i], 1)));
      }
    }
  }

  // A leading "0x" means hexadecimal and a leading "0" octal, while "0" alone stays decimal: "010"
  // is 8, "08" is invalid. Large values wrap as they accumulate, so "0xffffffffffffffff" is -1.
  static bool parseNumber(const std::string& t, std::int64_t& out) {
    std::uint64_t v = 0;
    std::size_t i = 0;
    unsigned base = 10;
    if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
      base = 16;
      i = 2;
      if (t.size() == 2) return false;
    } else if (t.size() > 1 && t[0] == '0') {
      base = 8;
      i = 1;
    }
    for (; i < t.size(); ++i) {
      char c = t[i];
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return false;
      }
      if (d >= base) return false;
      v = v * base + d;
    }
    out = static_cast<std::int64_t>(v);
    return true;
  }

  bool peekOp(std::string_view op) const {
    return pos_ < toks_.size() && toks_[pos_].k == kind::op && toks_[pos_].text == op;
  }
  // Moves on only when the operator matches, so callers can try alternatives in turn, even past
  // the last token.
  bool accept(std::string_view op) {
    if (!peekOp(op)) return false;
    ++pos_;
    return true;
  }

  // Both branches are always parsed, as their tokens must be consumed, but the one not chosen runs
  // with noeval_ raised: "1 ? 2 : 1/0" is 2. Recursing for the last operand groups chains from the
  // right.
  std::int64_t ternary() {
    nesting guard(*this);
    if (!err_.empty()) return 0;
    std::int64_t cond = logOr();
    if (!accept("?")) return cond;
    if (!cond) ++noeval_;
    std::int64_t a = ternary();
    if (!cond) --noeval_;
    if (!err_.empty()) return 0;
    if (!accept(":")) {
      fail("expected \":\" in conditional expression");
      return 0;
    }
    if (cond) ++noeval_;
    std::int64_t b = ternary();
    if (cond) --noeval_;
    return cond ? a : b;
  }

  // The result is 0 or 1, not an operand: "5||0" is 1. Once the left side is true, the right side
  // is parsed with noeval_ raised, so "1||1/0" does not fail.
  std::int64_t logOr() {
    std::int64_t v = logAnd();
    while (err_.empty() && accept("||")) {
      bool left = v != 0;
      if (left) ++noeval_;
      std::int64_t r = logAnd();
      if (left) --noeval_;
      v = (left || r != 0) ? 1 : 0;
    }
    return v;
  }

  std::int64_t logAnd() {
    std::int64_t v = bitOr();
    while (err_.empty() && accept("&&")) {
      bool left = v != 0;
      if (!left) ++noeval_;
      std::int64_t r = bitOr();
      if (!left) --noeval_;
      v = (left && r != 0) ? 1 : 0;
    }
    return v;
  }

  // The bitwise levels bind looser than comparisons, as in C: "1|2==2" is 1|(2==2) = 1, not
  // (1|2)==2.
  std::int64_t bitOr() {
    std::int64_t v = bitXor();
    while (err_.empty() && accept("|")) v |= bitXor();
    return v;
  }
  std::int64_t bitXor() {
    std::int64_t v = bitAnd();
    while (err_.empty() && accept("^")) v ^= bitAnd();
    return v;
  }
  std::int64_t bitAnd() {
    std::int64_t v = equality();
    while (err_.empty() && accept("&")) v &= equality();
    return v;
  }
  std::int64_t equality() {
    std::int64_t v = relational();
    while (err_.empty()) {
      if (accept("==")) {
        v = v == relational();
      } else if (accept("!=")) {
        v = v != relational();
      } else {
        break;
      }
    }
    return v;
  }
  // Chains group from the left and compare the earlier 0 or 1: "3>2>1" is 1>1 = 0.
  std::int64_t relational() {
    std::int64_t v = shift();
    while (err_.empty()) {
      if (accept("<=")) {
        v = v <= shift();
      } else if (accept(">=")) {
        v = v >= shift();
      } else if (accept("<")) {
        v = v < shift();
      } else if (accept(">")) {
        v = v > shift();
      } else {
        break;
      }
    }
    return v;
  }
  std::int64_t shift() {
    std::int64_t v = additive();
    while (err_.empty()) {
      if (accept("<<")) {
        // Only the low six bits of the count are used, which keeps it within 0 to 63: a shift by
        // 64 changes nothing, one by -1 shifts by 63. The left shift works on unsigned bits; the
        // right shift keeps the sign, so "-8>>1" is -4.
        unsigned n = static_cast<unsigned>(additive()) & 63;
        v = static_cast<std::int64_t>(static_cast<std::uint64_t>(v) << n);
      } else if (accept(">>")) {
        unsigned n = static_cast<unsigned>(additive()) & 63;
        v >>= n;
      } else {
        break;
      }
    }
    return v;
  }
  std::int64_t additive() {
    std::int64_t v = multiplicative();
    while (err_.empty()) {
      if (accept("+")) {
        v = wrapAdd(v, multiplicative());
      } else if (accept("-")) {
        v = wrapSub(v, multiplicative());
      } else {
        break;
      }
    }
    return v;
  }
  std::int64_t multiplicative() {
    std::int64_t v = power();
    while (err_.empty()) {
      if (accept("*")) {
        v = wrapMul(v, power());
      } else if (peekOp("/") || peekOp("%")) {
        bool mod = peekOp("%");
        ++pos_;
        std::int64_t d = power();
        if (!err_.empty()) return 0;
        // Skipped operands may be 0 merely because they were not evaluated, so a zero divisor is
        // an error only when the result counts: "0&&1/A" must pass.
        if (d == 0) {
          if (!noeval_) fail("division by zero");
          // Division by -1 is kept apart because the smallest value divided by -1 overflows, which
          // is undefined and can trap. Negating with wrapSub yields the smallest value again.
          v = 0;
        } else if (d == -1) {
          v = mod ? 0 : wrapSub(0, v);
        } else {
          v = mod ? v % d : v / d;
        }
      } else {
        break;
      }
    }
    return v;
  }
  // The base is a unary expression, so "-2**2" is (-2)**2 = 4. The exponent recurses into power,
  // so "2**3**2" is 2**9 = 512.
  std::int64_t power() {
    nesting guard(*this);
    if (!err_.empty()) return 0;
    std::int64_t base = unary();
    if (!err_.empty() || !accept("**")) return base;
    std::int64_t exp = power();
    if (!err_.empty()) return 0;
    if (exp < 0) {
      if (!noeval_) fail("exponent less than 0");
      return 0;
    }
    std::int64_t r = 1;
    // Squares the base for each bit of the exponent and multiplies it in where the bit is set. For
    // 3**5, r goes 3, 3, 243 while the base goes 9, 81, 6561. At most 63 rounds are needed,
    // however large the exponent.
    while (exp > 0) {
      if (exp & 1) r = wrapMul(r, base);
      base = wrapMul(base, base);
      exp >>= 1;
    }
    return r;
  }
  std::int64_t unary() {
    nesting guard(*this);
    if (!err_.empty()) return 0;
    if (accept("-")) return wrapSub(0, unary());
    if (accept("+")) return unary();
    if (accept("!")) return unary() == 0;
    if (accept("~")) return ~unary();
    return primary();
  }
  std::int64_t primary() {
    if (pos_ >= toks_.size()) {
      fail("expression expected");
      return 0;
    }
    // The reference stays valid through the calls below, because toks_ no longer changes once
    // parsing has begun.
    const token& t = toks_[pos_];
    if (t.k == kind::number) {
      ++pos_;
      return t.value;
    }
    if (t.k == kind::name) {
      ++pos_;
      return variable(t.text);
    }
    if (accept("(")) {
      std::int64_t v = ternary();
      if (err_.empty() && !accept(")")) fail("expected \")\"");
      return v;
    }
    fail("syntax error near " + QuoteShort(t.text));
    return 0;
  }

  // The noeval_ check comes first, so a variable in a skipped branch is not read and a bad value
  // there causes no error. Failures gain the name at each level: with B set to "A+1" and A to
  // "1/0", the text is "B: A: division by zero".
  std::int64_t variable(const std::string& name) {
    if (noeval_) return 0;
    if (auto known = ctx_.values.find(name); known != ctx_.values.end()) return known->second;
    const char* v = std::getenv(name.c_str());
    if (!v || !*v) return 0;
    auto r = evalAt(v, depth_ + 1, ctx_);
    if (!r) {
      fail(name + ": " + r.error().Text());
      return 0;
    }
    ctx_.values.emplace(name, *r);
    return *r;
  }

  // A view of text owned by evalAt, which must outlive this object.
  std::string_view s_;
  int depth_;
  evalContext& ctx_;
  std::vector<token> toks_;
  std::size_t pos_ = 0;
  // A counter rather than a flag, because skipped branches nest: leaving an inner one must not
  // switch evaluation back on in the outer one.
  int noeval_ = 0;
  std::string err_;
};

// The depth follows variables and nested expansions, and nest the whole open recursion. Both are
// checked before nest is raised, so these early returns have nothing to undo.
util::Expected<std::int64_t> evalAt(std::string_view expr, int depth, evalContext& ctx) {
  if (depth > kMaxDepth) return util::Fail("expression recursion level exceeded");
  if (ctx.nest >= kMaxNesting) return util::Fail("expression nested too deeply");
  ++ctx.nest;
  // Lowers the count again on every way out, including a failed substitution.
  struct leave {
    int& n;
    ~leave() { --n; }
  } level{ctx.nest};
  auto text = substitute(expr, depth, ctx);
  if (!text) return util::Fail(text.error());
  return evaluator(*text, depth, ctx).Run();
}

}  // namespace

// Inner parentheses are counted, and those of a nested "$((" along with them. In "(1+2)*3))" from
// 0, the ")" at 4 closes the group and the one at 7, followed by another, is returned.
util::Expected<std::size_t> FindArithmeticEnd(std::string_view s, std::size_t start) {
  int depth = 0;
  for (std::size_t i = start; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '(':
        ++depth;
        break;
      case ')':
        if (depth > 0) {
          --depth;
        } else if (i + 1 < s.size() && s[i + 1] == ')') {
          return i;
        } else if (i + 1 < s.size()) {
          // "$((a) ...)" is a subshell inside command substitution.
          return util::Fail("command substitution is not supported");
        } else {
          return util::Fail("unterminated arithmetic expansion");
        }
        break;
      case '`':
        return util::Fail("command substitution is not supported");
      case '$':
        if (i + 1 < s.size() && s[i + 1] == '(' && (i + 2 >= s.size() || s[i + 2] != '(')) {
          return util::Fail("command substitution is not supported");
        }
        break;
      case '\'':
      case '"':
      case '\\':
        return util::Fail("quotes and backslashes are not supported in arithmetic expansion");
      default:
        break;
    }
  }
  return util::Fail("unterminated arithmetic expansion");
}

// A new context for each call, so remembered values can't go stale when the environment changes
// between expansions.
util::Expected<std::int64_t> EvalArithmetic(std::string_view expr) {
  evalContext ctx;
  return evalAt(expr, 0, ctx);
}

std::string QuoteShort(std::string_view s) {
  constexpr std::size_t kMax = 40;
  // The limit applies to the raw bytes before quoting, and the dots stand outside the quotes.
  if (s.size() <= kMax) return util::Quote(s);
  return util::Quote(s.substr(0, kMax)) + "...";
}

}  // namespace shell

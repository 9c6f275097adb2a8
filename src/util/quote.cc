/*
 * Quote walks the text one code point at a time: DecodeRune gives the value and its width, IsPrint
 * decides whether the source bytes are copied or escaped, and the width moves the view on. A bad
 * byte has width 1, so the walk always advances and picks up again at the next byte. SingleQuote
 * works on bare bytes and needs no decoding.
 */
#include "util/quote.h"

#include <locale.h>
#include <wctype.h>

namespace util {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Both ends belong to the range.
struct Range {
  char32_t lo, hi;
};

// Space separators other than U+0020 and format characters: glibc's ctype
// counts these as printable, Go does not.
constexpr Range kNotPrintable[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

// Made once, on first use, and kept for the life of the process. It does not depend on the locale
// the program has set; it is 0 when it could not be made.
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // The control characters 0x80 to 0x9F.
  if (r < 0xA0) return false;
  for (const Range& range : kNotPrintable) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  locale_t loc = Utf8Locale();
  // Without the locale, whatever the table does not exclude counts as printable, unassigned code
  // points too.
  if (loc == static_cast<locale_t>(0)) return true;
  return iswprint_l(static_cast<wint_t>(r), loc) != 0;
}

char32_t DecodeRune(std::string_view s, std::size_t& width) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  width = 1;
  if (b0 < 0x80) return b0;
  std::size_t need;
  char32_t r, min;
  // 0xC0 and 0xC1 could only begin overlong forms, so they are refused here as lead bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  // `need` leaves out the lead byte, so the size must be greater than it.
  if (s.size() <= need) return 0xFFFD;
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms the lead byte lets through: E0 80 AF decodes to 0x2F, below
  // 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  // Set only on success; each failure above leaves the width at 1.
  width = need + 1;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    std::size_t width;
    char32_t r = DecodeRune(s, width);
    // The width tells a bad byte from a real U+FFFD in the text, which takes three bytes and is
    // not escaped as a byte.
    if (r == 0xFFFD && width == 1) {
      const auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(0, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          int digits;
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            digits = 2;
          } else if (r < 0x10000) {
            out += "\\u";
            digits = 4;
          } else {
            out += "\\U";
            digits = 8;
          }
          // Highest digit first, with leading zeros: U+00A0 with four digits uses shifts 12, 8, 4
          // and 0 and gives 00a0.
          for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
            out.push_back(kHex[(r >> shift) & 0xF]);
          }
        }
      }
    }
    s.remove_prefix(width);
  }
  out.push_back('"');
  return out;
}

std::string SingleQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace util

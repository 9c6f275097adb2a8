/*
 * Splits URLs and host:port values and puts them together again. ParseURL works on views of its
 * input and cuts from the outside in: scheme, fragment and query, path, userinfo and port, until
 * only the host is left to be decoded and checked. SplitHostPort takes configured values and
 * decodes nothing: it checks brackets and port digits, but not the characters of the host. The
 * functions share no state, and the two parsers report bad input as nullopt.
 */
#include "util/url.h"

#include <cctype>

namespace util {

namespace {

bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first &&
         (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Characters a host may hold unescaped: unreserved, sub-delims and the few
// others URL parsers accept in a host.
bool HostCharAllowed(unsigned char c) {
  // Raw bytes from 0x80 pass, so an unescaped UTF-8 host is kept as written. "%" is not in the
  // list because UnescapeHost handles it before asking here.
  if (c >= 0x80 || std::isalnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// The host percent-decoded; nullopt when an escape or a character is invalid.
std::optional<std::string> UnescapeHost(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Two characters must follow the "%": in "a%4", i is 1 and i + 2 equals the size 3, so the
      // escape is refused before s[i + 2] is read.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      int byte = hi * 16 + lo;
      // "%C3" gives 12 * 16 + 3 = 195 and is kept, "%41" gives 65 and is refused, "%25" gives 37,
      // which is "%", and is kept.
      if (byte < 0x80 && byte != '%') return std::nullopt;
      out.push_back(static_cast<char>(byte));
      i += 2;
      continue;
    }
    if (!HostCharAllowed(c)) return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

bool ValidPort(std::string_view port) {  // ":" followed by digits, or empty
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::optional<URL> ParseURL(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  URL url;
  // Scheme: letters first, then letters, digits, "+", "-", "."; up to ":".
  std::string_view rest = s;
  // A character that cannot belong to a scheme stops the search with rest still the whole input,
  // which is how "//host/x" passes with an empty scheme. "pp.example:8141" reads as scheme
  // "pp.example" and then fails the "//" test.
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') {
      if (i == 0) return std::nullopt;
      url.scheme = s.substr(0, i);
      rest = s.substr(i + 1);
      break;
    }
    if (!IsSchemeChar(c, i == 0)) break;
  }
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  std::string_view authority = rest.substr(2);
  if (auto slash = authority.find('/'); slash != std::string_view::npos) {
    url.path = authority.substr(slash);
    authority = authority.substr(0, slash);
  }
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 1);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  // The port still carries its colon here, so a lone ":" passes and ends as an empty port. The
  // size of the number is not checked.
  if (!ValidPort(port)) return std::nullopt;
  auto decoded = UnescapeHost(host);
  if (!decoded || decoded->empty()) return std::nullopt;
  url.host = std::move(*decoded);
  if (!port.empty()) url.port = port.substr(1);
  return url;
}

// The host must come without brackets, since its colon alone adds a pair: "[::1]" would become
// "[[::1]]:443".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

std::optional<HostPort> SplitHostPort(std::string_view value) {
  if (value.starts_with('[')) {
    auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string host(value.substr(1, close - 1));
    std::string_view rest = value.substr(close + 1);
    if (rest.empty()) return HostPort{host, "", false};
    if (rest[0] == ':' && (rest.size() == 1 || AllDigits(rest.substr(1)))) {
      return HostPort{host, std::string(rest.substr(1)), true};
    }
    return std::nullopt;
  }
  // One colon separates a port; more make an IPv6 literal.
  auto colon = value.find(':');
  if (colon == std::string_view::npos || value.find(':', colon + 1) != std::string_view::npos) {
    // The whole value becomes the host, unchecked; the empty string also ends here.
    return HostPort{std::string(value), "", false};
  }
  std::string_view port = value.substr(colon + 1);
  if (colon == 0 || !(port.empty() || AllDigits(port))) return std::nullopt;
  return HostPort{std::string(value.substr(0, colon)), std::string(port), true};
}

std::string PercentEncode(std::string_view value, Escape form) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // A segment of dots would be taken for the current or the parent directory.
  bool dots = form == Escape::PathSegment && (value == "." || value == "..");
  for (unsigned char c : value) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved && !dots) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && form == Escape::Query) {
      // A literal "+" is not unreserved and becomes "%2B", so it stays distinct from a blank.
      out.push_back('+');
    } else {
      out.push_back('%');
      // c is unsigned, so both indexes stay within 0 to 15: 0xC3 gives "C" and "3".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace util

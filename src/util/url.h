// URLs and "host:port" values: split once, each caller taking the form it
// needs (the host decoded for a record or an agent option, the host joined
// with a port for a connect), and the percent-encoding of values put into
// a URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace util {

// A URL in the generic syntax "scheme://userinfo@host:port/path?query#fragment".
struct URL {
  std::string scheme;    // empty for a network-path reference ("//host/x")
  std::string userinfo;  // as written
  std::string host;      // decoded, an IP literal without its brackets; never empty
  std::string port;      // digits as written, or empty
  std::string path;      // as written, up to "?" or "#"
};

// The URL `s` holds; nullopt when it has no authority or that does not
// parse: a control character anywhere, a port that is not digits, an
// unclosed "[", an empty host, or a host with a character or an escape a
// host may not hold. An escape may only stand for a byte of a multi-byte
// character (0x80 and above) or for "%" itself: "pp%00evil" or "pp%0a"
// would otherwise reach the probe, the records and the agent's --server as
// a different host.
std::optional<URL> ParseURL(std::string_view s);

// "host:port", the host in brackets when it holds a colon ("[::1]:443").
std::string JoinHostPort(std::string_view host, std::string_view port);

// A host as configured, with or without a port: "host", "host:port",
// "[v6]", "[v6]:port", or a bare IPv6 literal (whole, "fe80::1", since its
// last group may well be all digits).
struct HostPort {
  std::string host;    // without brackets; empty only for "" and "[]..."
  std::string port;    // digits, or empty
  bool colon = false;  // a ":" stood for a port, even an empty one ("host:")
};
// nullopt when `value` is none of those forms ("host:http", "[v6]x",
// ":8140"): the caller takes it as given.
std::optional<HostPort> SplitHostPort(std::string_view value);

// How a value is percent-encoded: all but the unreserved characters
// (letters, digits, "-", ".", "_", "~") as "%XX".
enum class Escape {
  PathSegment,  // one segment of a path: " " as "%20", "." and ".." in full
  Query,        // a query key or value: " " as "+"
};
std::string PercentEncode(std::string_view value, Escape form);

}  // namespace util

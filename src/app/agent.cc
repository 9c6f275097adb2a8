// Agent command lines and their outcome.
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "app/runopenvox.h"
#include "app/urls.h"
#include "logger/logger.h"
#include "util/syserr.h"

namespace app {

namespace {

bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a host may hold unescaped: unreserved, sub-delims and the few
// others URL parsers accept in a host.
bool HostCharAllowed(unsigned char c) {
  if (c >= 0x80 || std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
    case '[': case ']': case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

// Percent-decodes a host; nullopt when an escape or a character is invalid.
// An escape may only stand for a byte of a multi-byte character (0x80 and
// above) or for "%" itself: "pp%00evil" or "pp%0a" would otherwise reach the
// probe, the records and the agent's --server as a different host.
std::optional<std::string> UnescapeHost(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      int byte = hi * 16 + lo;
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

namespace {

struct urlAuthority {
  std::string host;  // decoded, without the brackets of an IP literal
  std::string port;  // digits, or empty
};

// The authority of a URL in the generic syntax; nullopt when there is none
// or it does not parse.
std::optional<urlAuthority> parseAuthority(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  // Scheme: letters first, then letters, digits, "+", "-", "."; up to ":".
  std::string_view rest = url;
  for (std::size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') {
      if (i == 0) return std::nullopt;
      rest = url.substr(i + 1);
      break;
    }
    if (!IsSchemeChar(c, i == 0)) break;
  }
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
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
  if (!ValidPort(port)) return std::nullopt;
  auto decoded = UnescapeHost(host);
  if (!decoded || decoded->empty()) return std::nullopt;
  return urlAuthority{*decoded, std::string(port.empty() ? port : port.substr(1))};
}

bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A port the agent must be told: leading zeros dropped, empty for none or
// for the default.
std::string_view significantPort(std::string_view port) {
  while (port.size() > 1 && port[0] == '0') port.remove_prefix(1);
  return port == kAgentDefaultPort ? std::string_view() : port;
}

}  // namespace

std::string extractHostname(std::string_view url) {
  auto authority = parseAuthority(url);
  return authority ? authority->host : "";
}

puppetServerAddress splitPuppetServer(std::string_view value) {
  if (auto authority = parseAuthority(value)) return {authority->host, authority->port};
  // Not a URL: "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 literal.
  if (!value.empty() && value[0] == '[') {
    auto close = value.find(']');
    if (close != std::string_view::npos && close > 1) {
      std::string_view rest = value.substr(close + 1);
      if (rest.empty() || rest == ":") return {std::string(value.substr(1, close - 1)), ""};
      if (rest[0] == ':' && AllDigits(rest.substr(1))) {
        return {std::string(value.substr(1, close - 1)), std::string(rest.substr(1))};
      }
    }
    return {std::string(value), ""};
  }
  auto colon = value.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      value.find(':', colon + 1) == std::string_view::npos) {
    std::string_view port = value.substr(colon + 1);
    if (port.empty() || AllDigits(port)) {
      return {std::string(value.substr(0, colon)), std::string(port)};
    }
  }
  return {std::string(value), ""};
}

std::string puppetServerForRecord(std::string_view value) {
  // Anything but a URL is shown as given; a URL by its host, and its port
  // when the agent needs to be told it.
  auto authority = parseAuthority(value);
  if (!authority) return std::string(value);
  std::string_view port = significantPort(authority->port);
  if (port.empty()) return authority->host;
  bool v6 = authority->host.find(':') != std::string::npos;
  return (v6 ? "[" + authority->host + "]" : authority->host) + ":" + std::string(port);
}

std::string puppetServerOptions(std::string_view value) {
  puppetServerAddress a = splitPuppetServer(value);
  return agent::ServerOptions(a.host, significantPort(a.port));
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

util::Error runPuppet(shell::Runner& runner, const std::string& command,
                      std::optional<shell::ExitStatus>* ended) {
  logger::Info("executing the puppet command", "command", command);
  shell::Result result = runner.Run(command);
  if (ended) *ended = result.End;
  const shell::ExitStatus& end = result.End;
  if (result.Err && !(end.exited() && end.status() == 2)) {
    // No exit status at all (not started, or killed by a signal) is as bad
    // as a failed run: the agent did not do its job.
    if (!end.exited() || end.status() == 1) {
      logger::Error("puppet command execution failed", "status", result.Err);
      return result.Err;
    }
    logger::Warn("puppet run succeeded, but with failures", "status", result.Err);
  }
  logger::Info("completed the puppet command execution");
  return util::Error();
}

util::Error runOpenvoxAgent(shell::Runner& runner, const std::string& environment,
                            const std::string& tags, bool enforce, const config::Config& cfg,
                            std::optional<shell::ExitStatus>* ended) {
  std::string server = cfg.OpenvoxServer.empty() ? "" : puppetServerOptions(cfg.OpenvoxServer);
  return runPuppet(runner, agent::RunCommand(enforce, environment, server, tags), ended);
}

util::Error applyOpenvox(shell::Runner& runner, bool enforce, const std::string& environmentPath,
                         const std::string& environment, const std::string& hieraConfig,
                         std::optional<shell::ExitStatus>* ended) {
  std::string manifest = cleanPath(environmentPath + "/" + environment + "/manifests/site.pp");
  struct stat st;
  if (::stat(manifest.c_str(), &st) != 0) {
    util::Error cause = util::SysError("stat", manifest, errno);
    return util::Error::WithCause(
        "site.pp not found at " + manifest + ", is the control-repo cloned: " + cause.Text(), cause);
  }
  std::string command =
      agent::ApplyCommand(enforce, environmentPath, environment, hieraConfig, manifest);
  logger::Info("executing the puppet apply command", "enforce", enforce, "environment", environment);
  return runPuppet(runner, command, ended);
}

OpenvoxOutcome agentOutcome(const util::Error& err, const std::optional<shell::ExitStatus>& ended) {
  if (err || !ended || !ended->exited()) return OpenvoxOutcome::Failed;
  // 0: nothing to do, 2: changes; the rest of the detailed codes that are
  // not an error (4, 6) mean some resources failed.
  if (ended->status() == 0 || ended->status() == 2) return OpenvoxOutcome::Success;
  return OpenvoxOutcome::SuccessWithFailures;
}

}  // namespace app

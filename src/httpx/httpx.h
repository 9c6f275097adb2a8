// A small HTTP client layer on libcurl: requests, responses whose body is
// read lazily (the exchange goes on until the body has been read or closed),
// and ParseResponse, which reads a whole response and closes it.
//
//   auto req = httpx::NewRequest("GET", url, std::nullopt);
//   httpx::Client client{.Transport = {...}, .Timeout = 15s};
//   auto resp = client.Do(*req);            // returns once the headers are in
//   auto [status, body, err] = httpx::ParseResponse(*resp);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace httpx {

// libcurl's version and those of the libraries it uses, as libcurl names
// them ("libcurl/7.88.1 OpenSSL/3.0.17 nghttp2/1.52.0").
std::string LibraryVersions();

// Header fields in the order they were given or received.
using Header = std::vector<std::pair<std::string, std::string>>;

// Replies larger than this fail while the body is read, unless the client
// says otherwise; the management API's replies are a few kilobytes.
inline constexpr std::size_t kMaxBodyBytes = 32u << 20;

// A response body: read once to its end, then closed. Closing twice is
// harmless; closing an unread body abandons the exchange.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // The rest of the body. A body still arriving when the client's time limit
  // runs out, or cut short by the peer, fails here.
  virtual util::Expected<std::string> ReadAll() = 0;
  virtual util::Error Close() = 0;
};

// A body that is already in memory.
class BytesBody final : public ResponseBody {
 public:
  explicit BytesBody(std::string bytes) : bytes_(std::move(bytes)) {}
  util::Expected<std::string> ReadAll() override;
  util::Error Close() override;

 private:
  std::string bytes_;
  bool closed_ = false;
};

struct Response {
  std::int64_t StatusCode = 0;
  Header Headers;
  // Never null for a response returned by Client::Do.
  std::unique_ptr<ResponseBody> Body;
};

struct Request {
  std::string Method;
  std::string URL;
  // Absent: no body (a PUT then still carries a zero content length).
  std::optional<std::string> Body;
  Header Headers;
};

// Checks the method and the URL before anything is sent, so that a malformed
// URL fails here and not half-way through a transfer.
util::Expected<Request> NewRequest(std::string method, std::string url,
                                   std::optional<std::string> body);

// A client certificate chain (PEM, leaf first) and its private key (PEM).
struct ClientCertificate {
  std::string ChainPEM;
  std::string KeyPEM;
};

// Connection settings.
struct Transport {
  // Presented when the server asks for a client certificate.
  std::optional<ClientCertificate> Certificate;
  // Whether the proxy environment variables are honoured.
  bool UseEnvironmentProxy = true;
  // Speak HTTP/1.1 only (the TLS handshake then offers only "http/1.1").
  bool HTTP1Only = false;
};

// Sends requests. Servers are verified against the system trust store and
// the URL's host.
struct Client {
  httpx::Transport Transport;
  // Overall limit for connecting, the handshake, sending and reading the
  // whole body; zero means none. Reaching it fails the exchange with
  // "time limit exceeded (...)".
  std::chrono::milliseconds Timeout{0};
  // How many redirects are followed (to http or https URLs only); none by
  // default.
  int MaxRedirects = 0;
  // A longer body fails while it is read ("reply body larger than N bytes").
  std::size_t MaxBodyBytes = kMaxBodyBytes;

  // Returns once the status line and headers have arrived; the body is read
  // through Response::Body. Fails when the exchange fails before that.
  util::Expected<Response> Do(const Request& request) const;
};

// The status code, the whole body and the read failure, if any (then the
// body is empty). The body is closed on every path.
struct ParsedResponse {
  std::int64_t StatusCode = 0;
  std::string Body;
  util::Error Err;
};
ParsedResponse ParseResponse(Response& response);

// The URL without its query and fragment, for log records and error texts
// that must not carry secrets passed as query parameters.
std::string RedactURL(std::string_view url);

}  // namespace httpx

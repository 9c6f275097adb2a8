// The log stream's transport, as the streaming task drives it. The program's
// transport is gRPC (GrpcTransport); tests put their own in its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace halvet {

// One call of "/Halvet/SendLog". Driven by one thread; Cancel may come from
// any thread at any time and ends whatever operation is waiting.
class Call {
 public:
  virtual ~Call() = default;
  // Opens the call with the certname as metadata. Gives up after `bound`.
  virtual util::Error Open(std::string_view cert, std::chrono::milliseconds bound) = 0;
  // Copies one line into the message to send next.
  virtual void Stage(std::uint64_t timestamp, std::string_view line, std::string_view pipe) = 0;
  // Sends the staged message. With `bufferHint` it may wait in a buffer
  // until a later message without the hint. A send that makes no progress
  // within `bound` cancels the call and fails with ErrStalled.
  virtual util::Error Write(bool bufferHint, std::chrono::milliseconds bound) = 0;
  // The staged message in one line of the text format, for log records.
  virtual std::string Render() = 0;
  // Half-closes and waits for the collector's one reply.
  virtual util::Error CloseAndRecv(std::chrono::milliseconds bound) = 0;
  virtual void Cancel() = 0;
};

// A client connection; closing it (destroying it) ends its calls. Calls
// must be gone before their connection.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual std::unique_ptr<Call> NewCall() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // A connection to `target` (host:port): TLS verified against the system
  // trust store, or plaintext with `noTLS`. Does not connect yet.
  virtual util::Expected<std::unique_ptr<Connection>> Dial(const std::string& target,
                                                           bool noTLS) = 0;
};

// A stream operation that made no progress within its bound.
extern const util::Error ErrStalled;

// The program's transport: gRPC over libcurl's HTTP/2, libcurl loaded on
// first use. When it cannot be loaded, the call fails with the reason.
Transport& GrpcTransport();

}  // namespace halvet

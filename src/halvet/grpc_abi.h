// The boundary between the program and its gRPC transport module.
//
// The gRPC stack (some sixty shared libraries) is loaded only when a log
// stream is first opened, so that no command pays for it at start-up. The
// module is built from grpc_module.cc and carried inside the program; this
// header is all the two sides share. It uses C types only: the program and
// the module each have their own C++ runtime.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// Every operation that can fail returns 0 on success, or non-zero with a
// NUL-terminated reason in `err` (at most `errLen` bytes).
struct tw_halvet_grpc_ops {
  // Must equal kHalvetGrpcAbi; a module of another build is refused.
  uint32_t abi;

  // A client connection to `target` (host:port). With `noTLS` the
  // connection is plaintext HTTP/2; otherwise TLS verified for the target's
  // host name against the PEM root certificates `roots` (`rootsLen`
  // bytes), which the program finds where the system keeps them; with none
  // (`rootsLen` 0), against gRPC's own default. Does not connect.
  void* (*channel_new)(const char* target, int noTLS, const char* roots, size_t rootsLen,
                       char* err, size_t errLen);
  void (*channel_free)(void* channel);

  // A call of "/Halvet/SendLog" on the channel, not yet opened.
  void* (*call_new)(void* channel);
  // Opens the call with the metadata "moravent-cert" = `cert`. Waits for
  // the connection at most `timeoutMs`.
  int (*call_open)(void* call, const char* cert, size_t certLen, int timeoutMs, char* err,
                   size_t errLen);
  // Copies one line into the call's message (the only copy of the line).
  void (*call_stage)(void* call, uint64_t timestamp, const char* line, size_t lineLen,
                     const char* pipe, size_t pipeLen);
  // Sends the staged message. With `bufferHint` it may wait in a buffer
  // until the next message that has none. Gives up after `timeoutMs`.
  int (*call_write)(void* call, int bufferHint, int timeoutMs, char* err, size_t errLen);
  // The staged message in the one-line text format; returns its length
  // (written up to `outLen` bytes, not terminated).
  size_t (*call_render)(void* call, char* out, size_t outLen);
  // Half-closes and waits for the collector's one reply.
  int (*call_close_and_recv)(void* call, int timeoutMs, char* err, size_t errLen);
  // Cancels the call; any thread, any time; the pending operation returns.
  void (*call_cancel)(void* call);
  void (*call_free)(void* call);
};

inline constexpr uint32_t kHalvetGrpcAbi = 2;

// The module's single entry point.
const tw_halvet_grpc_ops* tw_halvet_grpc_module(void);
}

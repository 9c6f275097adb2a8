// Pieces of the remote-logged run, visible to their tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/velmora.h"
#include "halvet/transport.h"
#include "util/error.h"

namespace halvet {

// How long one stream operation (opening the call, sending a line, closing)
// may go without progress before streaming is given up for the run: the
// command is never held back longer than this by the collector.
inline constexpr std::chrono::milliseconds kStallBound{10'000};

// The reader's buffer: a line of up to kLineBuffer - 1 bytes before its
// "\n" is forwarded whole; a longer one in pieces of at most that size.
inline constexpr std::size_t kLineBuffer = 65536;

// The settings of one run.
class HalvetConfig {
 public:
  HalvetConfig(std::string server, bool continueOnDisconnect, std::vector<std::string> command,
               std::string cert, bool noTLS,
               std::chrono::milliseconds stallBound = kStallBound)
      : server_(std::move(server)),
        continueOnDisconnect_(continueOnDisconnect),
        command_(std::move(command)),
        cert_(std::move(cert)),
        noTLS_(noTLS),
        stallBound_(stallBound) {}

  const std::string& Server() const { return server_; }
  bool ContinueOnDisconnect() const { return continueOnDisconnect_; }
  const std::vector<std::string>& Command() const { return command_; }
  const std::string& Cert() const { return cert_; }
  bool NoTLS() const { return noTLS_; }
  std::chrono::milliseconds StallBound() const { return stallBound_; }

 private:
  std::string server_;
  bool continueOnDisconnect_;
  std::vector<std::string> command_;
  std::string cert_;
  bool noTLS_;
  std::chrono::milliseconds stallBound_;
};

// The hand-over between the two pipe readers and the streaming task. It
// holds no line of its own: a reader's Put returns only once the streaming
// task has copied the line out of the reader's buffer.
//
// A line changes hands up to a few hundred thousand times a second, so the
// slot is one atomic word and each side spins briefly before it sleeps: a
// sleep and a wake-up cost more than a line's whole trip to the collector.
class lineQueue {
 public:
  // `more`: the reader already holds the next complete line.
  void Put(std::string_view line, std::string_view pipe, bool more);

  // Waits for the next line and hands it to `take` while its reader waits.
  // Returns false once the queue is closed. Sets `hint` when another line
  // is known to follow at once (so it may share a write with this one).
  template <class F>
  bool Take(F&& take, bool& hint) {
    std::uint32_t s = await([](std::uint32_t v) { return (v & (kFull | kClosed)) != 0; });
    if (!(s & kFull)) return false;
    take(line_, pipe_);
    // The reader of this line is still inside Put; any other one counts.
    hint = more_ || waiting_.load(std::memory_order_relaxed) > 1;
    state_.fetch_and(~kFull, std::memory_order_release);
    state_.notify_all();
    return true;
  }

  // No more lines. With `abandon` the run failed: the call must not be
  // finished.
  void Close(bool abandon);
  bool Abandoned() const { return state_.load(std::memory_order_acquire) & kAbandoned; }

 private:
  static constexpr std::uint32_t kFull = 1;
  static constexpr std::uint32_t kClosed = 2;
  static constexpr std::uint32_t kAbandoned = 4;

  // Returns the state once `done` holds for it.
  template <class P>
  std::uint32_t await(P done) {
    for (int spin = 0;; ++spin) {
      std::uint32_t s = state_.load(std::memory_order_acquire);
      if (done(s)) return s;
      if (spin < 2000) {
        __builtin_ia32_pause();
      } else {
        state_.wait(s, std::memory_order_acquire);
      }
    }
  }

  std::atomic<std::uint32_t> state_{0};
  std::mutex producer_;  // one reader at a time uses the slot
  std::atomic<int> waiting_{0};  // readers inside Put
  // The slot, written by the reader holding producer_ while kFull is clear.
  std::string_view line_;
  std::string_view pipe_;
  bool more_ = false;
};

// Lets the caller cancel the call that the streaming task owns.
class callControl {
 public:
  // The streaming task's call, or none once it is gone.
  void Attach(Call* call);
  void Cancel();

 private:
  std::mutex mu_;
  Call* call_ = nullptr;
  bool cancelled_ = false;
};

// The state of one run.
struct application {
  HalvetConfig config;
  std::unique_ptr<Connection> conn;
};

util::Error connectToServer(application& app, Transport& transport);

// The streaming task: one call, one message per line.
void halVet(application& app, lineQueue& queue, callControl& control);

// A reader task: cuts the pipe into lines and puts them on the queue until
// end of file or a read error.
void readPipe(int fd, lineQueue& queue, bool isStdout);

// Whether a failed exit code still counts as success: an agent run
// ("puppet agent" in the command line) with one of the success codes.
bool shouldIgnorePuppetAgentError(const std::vector<std::string>& command, std::int64_t code);

// `line` as valid UTF-8: itself when it is, else a copy in `scratch` with
// every invalid byte replaced by U+FFFD (the collector rejects a message
// whose text is not UTF-8, and the whole call with it).
std::string_view validUTF8(std::string_view line, std::string& scratch);

// RemoteLogVelmora once the settings are made.
util::Error remoteLog(const HalvetConfig& config, api::VelmoraClient& client,
                      Transport& transport);

}  // namespace halvet

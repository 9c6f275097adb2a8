// Pieces of the remote-logged run, visible to their tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/velmora.h"
#include "halvet/transport.h"
#include "shell/exitstatus.h"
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
// holds nothing of its own: a reader puts a view of its buffer and Put
// returns only once the streaming task has taken every line in it. A reader
// puts all the complete lines it holds at once, so that the two threads
// meet once per read instead of once per line.
class lineQueue {
 public:
  // One put: either complete lines, each ending in "\n", or (`whole`) a
  // single line as it is (the last one without "\n", or a piece of an
  // over-long one).
  struct chunk {
    std::string_view text;
    std::string_view pipe;
    bool whole;
  };

  void Put(chunk c);

  // Waits for the next chunk and hands it to `take` while its reader
  // waits. Returns false once the queue is closed.
  template <class F>
  bool Take(F&& take) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return full_ || closed_; });
    if (!full_) return false;
    chunk c = slot_;
    // This chunk's reader no longer counts as waiting, even before it runs.
    pending_.fetch_sub(1, std::memory_order_relaxed);
    lock.unlock();
    take(c);
    lock.lock();
    full_ = false;
    ++taken_;
    lock.unlock();
    done_.notify_all();
    return true;
  }

  // Whether a reader other than the one whose chunk is being taken waits
  // to put: its first line follows at once.
  bool OtherWaiting() const { return pending_.load(std::memory_order_relaxed) > 0; }

  // No more chunks. With `abandon` the run failed: the call must not be
  // finished.
  void Close(bool abandon);
  bool Abandoned();

 private:
  std::mutex mu_;
  std::condition_variable ready_;  // a chunk is there, or the queue closed
  std::condition_variable done_;   // a chunk was taken, or the queue closed
  std::atomic<int> pending_{0};    // readers in Put whose chunk is not taken yet
  bool full_ = false;
  bool closed_ = false;
  bool abandoned_ = false;
  chunk slot_{};
  std::uint64_t put_ = 0;
  std::uint64_t taken_ = 0;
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

// Both pipes read on the calling thread, each when it has data: for when no
// reader task can be started.
void readPipesHere(int outFd, int errFd, lineQueue& queue);

// Whether a failed command still counts as success: an agent run ("puppet
// agent" in the command line) that agent::Succeeded accepts.
bool shouldIgnorePuppetAgentError(const std::vector<std::string>& command,
                                  const shell::ExitStatus& end);

// `line` as valid UTF-8: itself when it is, else a copy in `scratch` with
// every invalid byte replaced by U+FFFD (the collector rejects a message
// whose text is not UTF-8, and the whole call with it).
std::string_view validUTF8(std::string_view line, std::string& scratch);

// RemoteLogVelmora once the settings are made.
util::Error remoteLog(const HalvetConfig& config, api::VelmoraClient& client,
                      Transport& transport);

// The log collector's address for an API base URL: the API's host on port
// 443, whatever port the API itself has ("[::1]:443" for an IPv6 literal).
std::string collectorAddress(std::string_view apiURL);

}  // namespace halvet

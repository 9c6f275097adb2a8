// TCP handshake prober: tells whether "host:port" accepts a connection,
// without exchanging data. An event loop (Run, on a thread of its own)
// watches the pending handshakes; Probe, called from another thread, starts
// one and waits for its outcome.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "util/error.h"

namespace checkconnectivity {

// Wrapped by the errors that say this host lacks resources (descriptors,
// memory, threads) rather than that a peer did not answer:
// err.Is(ErrLocal). Such a probe says nothing about the peer.
extern const util::Error ErrLocal;

class Prober {
 public:
  Prober() = default;
  ~Prober();
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  // The event loop. Reports readiness (or its failure to start) to
  // WaitReady, then runs until Stop is called or a fatal error; waits for
  // socket events at most one second at a time. Pending probes fail when it
  // ends. Returns the fatal error, if any. Call once.
  util::Error Run();

  // Asks the loop to end and wakes it at once; from any thread, any number
  // of times, before or while Run runs (a Run that starts later ends at once).
  void Stop();

  // Blocks until the loop is ready; the error when it could not start.
  util::Error WaitReady();

  // One handshake with "host:port" ("[v6]:port" for IPv6 literals). The
  // budget covers name resolution (an IPv4 address preferred over IPv6) and
  // the handshake. No error means the peer completed the handshake; the
  // connection is then reset at once. The name is resolved on a thread that
  // has ended when this returns.
  util::Error Probe(std::string_view address, std::chrono::milliseconds budget);

 private:
  struct Pending {
    std::chrono::steady_clock::time_point deadline;
    std::string address;
    std::promise<util::Error> outcome;
  };
  void wake();
  // Ends the pending handshake on `fd`. Called with mu_ held.
  void finishLocked(int fd, util::Error outcome);

  std::mutex mu_;
  std::condition_variable readyCv_;
  enum class State { Starting, Running, Failed, Stopped } state_ = State::Starting;
  util::Error startError_;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::map<int, Pending> pending_;
  std::atomic<bool> stopRequested_{false};
};

// Splits "host:port" or "[host]:port"; false when the form is wrong.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port);

}  // namespace checkconnectivity

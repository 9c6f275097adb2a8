#include "halvet/halvet.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "agent/agent.h"
#include "halvet/internal.h"
#include "logger/logger.h"
#include "shell/process.h"
#include "util/limits.h"
#include "util/quote.h"
#include "util/url.h"

namespace halvet {

const util::Error ErrStalled("no progress");

namespace {

// Puts one space between words and adds no quoting, so bash splits the resulting line afresh.
std::string joinWords(const std::vector<std::string>& words) {
  std::string line;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) line += ' ';
    line += words[i];
  }
  return line;
}

std::uint64_t nowSeconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

void notifyFailure(api::VelmoraClient& client, const std::string& cert) {
  // What the API makes of it is its business; the run's error stands.
  (void)client.NotifyInstallScriptFailure(api::InstallScriptInput{cert, ""});
}

}  // namespace

void lineQueue::Put(chunk c) {
  // Counted before the lock is taken, so a reader still waiting for the slot is already included.
  pending_.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock lock(mu_);
  // done_ serves two waits: here for the slot to become free, below for this chunk to be used up.
  // A chunk that arrives after Close is dropped.
  done_.wait(lock, [&] { return !full_ || closed_; });
  if (closed_) {
    pending_.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  slot_ = c;
  full_ = true;
  // The number tells this reader's chunk from the other's. If stdout puts chunk 1 and stderr then
  // puts chunk 2, stdout's reader returns once taken_ reaches 1, whatever happens to chunk 2.
  // Returning sooner would let the caller overwrite text still being read.
  const std::uint64_t mine = ++put_;
  ready_.notify_one();
  done_.wait(lock, [&] { return taken_ >= mine || closed_; });
}

void lineQueue::Close(bool abandon) {
  {
    // The flags change under the lock so that a thread between testing its condition and going to
    // sleep cannot miss the wake-up.
    std::lock_guard lock(mu_);
    closed_ = true;
    abandoned_ = abandon;
  }
  ready_.notify_all();
  done_.notify_all();
}

bool lineQueue::Abandoned() {
  std::lock_guard lock(mu_);
  return abandoned_;
}

void callControl::Attach(Call* call) {
  std::lock_guard lock(mu_);
  call_ = call;
  // A cancel that came before the call existed is remembered and applied here, so a run that fails
  // early does not leave the streaming thread waiting in Open.
  if (call_ && cancelled_) call_->Cancel();
}

void callControl::Cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  // The lock is held during the cancel. The owner must pass Attach(nullptr), which takes the same
  // lock, before it destroys the call, so the pointer stays valid here.
  if (call_) call_->Cancel();
}

util::Error connectToServer(application& app, Transport& transport) {
  auto conn = transport.Dial(app.config.Server(), app.config.NoTLS());
  if (conn) {
    app.conn = std::move(*conn);
    return {};
  }
  app.conn.reset();
  logger::Debug("failed to connect to halvet server", "error", conn.error());
  // Success with an empty conn: halVet then only drains the queue and the command runs without
  // streaming.
  if (app.config.ContinueOnDisconnect()) return {};
  return util::Error(
      "could not connect to the halvet server and ContinueOnDisconnect is not set");
}

void halVet(application& app, lineQueue& queue, callControl& control) {
  const auto bound = app.config.StallBound();
  auto drop = [](const lineQueue::chunk&) {};
  // Readers block in Put until their chunk is taken. Without this draining the pipes would fill up
  // and the command would hang on its own output.
  auto dropAll = [&] {
    while (queue.Take(drop)) {
    }
  };

  std::unique_ptr<Call> call;
  util::Error err;
  if (!app.conn) {
    err = util::Error("no connection to the log collector");
  } else {
    call = app.conn->NewCall();
    control.Attach(call.get());
    err = call->Open(app.config.Cert(), bound);
  }
  if (err) {
    logger::Debug("failed to initialize log stream", "error", err);
    control.Attach(nullptr);
    call.reset();
    dropAll();
    return;
  }

  // Reused for each repaired line. That works because Stage copies the text into the message
  // before the next line overwrites it.
  std::string scratch;
  bool stalled = false;
  // One message per line. Every line but the last of a chunk has another
  // right behind it, so it may wait in gRPC's buffer; the last goes out at
  // once unless the other reader is already waiting with more.
  auto send = [&](std::string_view line, std::string_view pipe, bool more) {
    // Once stalled, chunks are still taken from the queue but nothing is sent, so the command does
    // not wait for the bound again on each line.
    if (stalled) return;
    call->Stage(nowSeconds(), validUTF8(line, scratch), pipe);
    util::Error e = call->Write(more || queue.OtherWaiting(), bound);
    if (!e) return;
    logger::Debug("failed to send", "log_line", call->Render(), "error", e);
    if (e.Is(ErrStalled)) {
      // The collector takes nothing: the rest of the output is not
      // streamed, and the command goes on at its own pace.
      logger::Debug("log collector stopped reading; streaming given up for this run");
      stalled = true;
    }
  };
  auto take = [&](const lineQueue::chunk& c) {
    // A whole chunk is a piece without a newline, either part of an overlong line or the
    // unterminated end of the output, and is sent as it is.
    if (c.whole) {
      send(c.text, c.pipe, false);
      return;
    }
    std::string_view rest = c.text;
    while (!rest.empty() && !stalled) {
      // Chunks that are not whole end in '\n', so the search succeeds; the loop relies on this to
      // advance. "a\r\nb\n" gives "a" with more set, then "b" without it.
      std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      send(line, c.pipe, !rest.empty());
    }
  };
  while (queue.Take(take)) {
  }
  // An abandoned or stalled call has already been cancelled, so there is no reply to wait for.
  if (!queue.Abandoned() && !stalled) {
    if (auto e = call->CloseAndRecv(bound)) logger::Debug("failed to close log stream", "error", e);
  }
  // Must come before call goes out of scope, or a late Cancel would reach a destroyed object.
  control.Attach(nullptr);
}

// Returns the line itself when it is valid, without copying, and otherwise a view of scratch,
// which lasts only until scratch is next changed.
std::string_view validUTF8(std::string_view line, std::string& scratch) {
  std::size_t i = 0;
  const std::size_t n = line.size();
  // Most output is ASCII: check eight bytes at a time.
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, line.data() + i, 8);
    // The mask picks the top bit of each byte; one set bit means a non-ASCII byte somewhere in
    // these eight, and the loop below goes on from their start.
    if (w & 0x8080808080808080ull) break;
    i += 8;
  }
  for (std::size_t k = i; k < n;) {
    if (static_cast<unsigned char>(line[k]) < 0x80) {
      ++k;
      continue;
    }
    std::size_t width = 0;
    char32_t r = util::DecodeRune(line.substr(k), width);
    // Width 1 marks an undecodable byte. A genuine U+FFFD in the input takes three bytes and
    // passes as valid.
    if (r == 0xFFFD && width == 1) {
      i = k;
      goto repair;
    }
    k += width;
  }
  return line;

repair:
  // The valid start is copied whole, then each bad byte becomes one U+FFFD: the bytes 61 FF 62
  // turn into 61 EF BF BD 62.
  scratch.assign(line.substr(0, i));
  while (i < n) {
    std::size_t width = 0;
    char32_t r = util::DecodeRune(line.substr(i), width);
    if (r == 0xFFFD && width == 1) {
      util::AppendRune(scratch, 0xFFFD);
    } else {
      scratch.append(line.substr(i, width));
    }
    i += width;
  }
  return scratch;
}

namespace {

// One pipe's reading: lines go to the queue as they complete.
struct pipeReader {
  pipeReader(int fd, bool isStdout)
      : fd(fd), pipe(isStdout ? "stdout" : "stderr"), buf(new char[kLineBuffer]) {}

  // Hands over every complete line held (or a piece of an overlong one),
  // then reads once. False at the end of the pipe, the rest handed over.
  bool Step(lineQueue& queue) {
    std::string_view held(buf.get(), fill);
    std::size_t last = held.rfind('\n');
    if (last != std::string_view::npos) {
      queue.Put({held.substr(0, last + 1), pipe, false});
      std::memmove(buf.get(), buf.get() + last + 1, fill - last - 1);
      fill -= last + 1;
    } else if (fill == kLineBuffer) {
      // A line longer than the buffer goes on in pieces, each cut where a
      // character starts, so that no output is lost and the pipe keeps
      // draining.
      std::size_t cut = kLineBuffer - 1;
      for (int back = 0; back < 3 && (static_cast<unsigned char>(buf[cut]) & 0xC0) == 0x80;
           ++back) {
        --cut;
      }
      if ((static_cast<unsigned char>(buf[cut]) & 0xC0) == 0x80) cut = kLineBuffer - 1;
      queue.Put({std::string_view(buf.get(), cut), pipe, true});
      std::memmove(buf.get(), buf.get() + cut, fill - cut);
      fill -= cut;
    }
    ssize_t n = ::read(fd, buf.get() + fill, kLineBuffer - fill);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      if (fill > 0) queue.Put({std::string_view(buf.get(), fill), pipe, true});
      fill = 0;
      return false;
    }
    fill += static_cast<std::size_t>(n);
    return true;
  }

  int fd;
  std::string_view pipe;
  std::unique_ptr<char[]> buf;
  std::size_t fill = 0;
};

}  // namespace

void readPipe(int fd, lineQueue& queue, bool isStdout) {
  pipeReader reader(fd, isStdout);
  while (reader.Step(queue)) {
  }
}

// Both pipes on the calling thread, when no reader task could be started:
// each is read only when it has data, so a child that fills one while the
// other is quiet never stalls.
void readPipesHere(int outFd, int errFd, lineQueue& queue) {
  pipeReader readers[] = {pipeReader(outFd, true), pipeReader(errFd, false)};
  bool open[] = {true, true};
  while (open[0] || open[1]) {
    struct pollfd fds[2];
    nfds_t n = 0;
    int which[2];
    for (int k = 0; k < 2; ++k) {
      if (!open[k]) continue;
      fds[n] = {readers[k].fd, POLLIN, 0};
      which[n++] = k;
    }
    int ready = ::poll(fds, n, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      // One read per wake-up: poll said it will not block.
      if (!readers[which[i]].Step(queue)) open[which[i]] = false;
    }
  }
}

bool shouldIgnorePuppetAgentError(const std::vector<std::string>& command,
                                  const shell::ExitStatus& end) {
  return agent::IsAgentRun(joinWords(command)) && agent::Succeeded(end);
}

util::Error remoteLog(const HalvetConfig& config, api::VelmoraClient& client,
                      Transport& transport) {
  application app{config, nullptr};
  if (auto err = connectToServer(app, transport)) return err;

  lineQueue queue;
  callControl control;
  auto started = util::StartThread("the streaming task", halVet, std::ref(app), std::ref(queue),
                                   std::ref(control));
  if (!started) {
    notifyFailure(client, config.Cert());
    app.conn.reset();
    return started.error();
  }
  std::thread streaming = std::move(*started);
  // Every way out from here: a failed run cancels the call (it is never
  // finished), the streaming task ends, then the connection is closed.
  auto abandon = [&] {
    control.Cancel();
    queue.Close(true);
    streaming.join();
    app.conn.reset();
  };

  const std::string line = joinWords(config.Command());
  auto out = shell::MakePipe();
  if (!out) {
    notifyFailure(client, config.Cert());
    abandon();
    return util::Error::Wrap("failed to connect to stdout pipe: %w", out.error());
  }
  auto err = shell::MakePipe();
  if (!err) {
    notifyFailure(client, config.Cert());
    abandon();
    return util::Error::Wrap("failed to connect to stderr pipe: %w", err.error());
  }
  auto pid = shell::Spawn("/bin/bash", {"/bin/bash", "-c", line}, out->Write.get(),
                          err->Write.get());
  out->Write.reset();
  err->Write.reset();
  if (!pid) {
    notifyFailure(client, config.Cert());
    abandon();
    return util::Error::Wrap("failed to start command: %w", pid.error());
  }

  {
    // Without the tasks (a limit of memory or processes), both pipes are
    // read here: the command runs to its end all the same.
    auto errReader =
        util::StartThread("a pipe reader", readPipe, err->Read.get(), std::ref(queue), false);
    auto outReader = errReader ? util::StartThread("a pipe reader", readPipe, out->Read.get(),
                                                   std::ref(queue), true)
                               : util::Expected<std::thread>(util::Fail(errReader.error()));
    if (!outReader) {
      logger::Debug("reading the command's output without reader tasks", "error",
                    outReader.error());
      if (errReader) {
        readPipe(out->Read.get(), queue, true);
      } else {
        readPipesHere(out->Read.get(), err->Read.get(), queue);
      }
    }
    if (errReader) errReader->join();
    if (outReader) outReader->join();
  }
  out->Read.reset();
  err->Read.reset();

  shell::ExitStatus end = shell::Wait(*pid);
  util::Error failed = end.Err();
  if (shouldIgnorePuppetAgentError(config.Command(), end) || !failed) {
    queue.Close(false);
    streaming.join();
    app.conn.reset();
    return {};
  }

  logger::Debug("command execution failed", "command", line, "error", failed);
  notifyFailure(client, config.Cert());
  abandon();
  return util::Error::WithCause("command " + util::Quote(line) + " failed: " + failed.Text(),
                                failed);
}

Halvet::Halvet(api::VelmoraClient& client, std::string address)
    : velmoraAPIURL_(std::move(address)), velmoraAPI_(&client) {}

util::Error Halvet::RemoteLogVelmora(const std::vector<std::string>& command,
                                     const std::string& certname) {
  HalvetConfig config(velmoraAPIURL_, true, command, certname, false);
  return remoteLog(config, *velmoraAPI_, GrpcTransport());
}

std::string collectorAddress(std::string_view apiURL) {
  auto url = util::ParseURL(apiURL);
  return util::JoinHostPort(url ? url->host : "", "443");
}

Halvet NewHalvet(api::VelmoraClient& client) {
  return Halvet(client, collectorAddress(api::GetVelmoraURL()));
}

}  // namespace halvet

#include "halvet/halvet.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/method_handler.h>
#include <grpcpp/impl/codegen/service_type.h>
#include <grpcpp/impl/codegen/sync_stream.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/mock_velmora_client.h"
#include "halvet/internal.h"
#include "shell/process.h"
#include "logger/log_capture.h"

namespace halvet {
namespace {

using ::testing::_;
using ::testing::Field;
using ::testing::Return;

using namespace std::chrono_literals;

// What a call saw, as a fake transport records it.
struct sent {
  std::string line;
  std::string pipe;
  // Known only when the line is sent: Stage puts false here and Write fills in the real value.
  bool hint;
};

// The calls write here under mu. Tests read the fields without it once remoteLog has returned, so
// they count on the streaming work being over by then.
struct record {
  std::mutex mu;
  std::string cert;
  std::vector<sent> lines;
  bool opened = false;
  bool closed = false;     // CloseAndRecv was called
  bool cancelled = false;  // Cancel was called
  std::string dialed;
};

// A transport whose calls succeed (unless told otherwise) and record what
// they carry. `stallAfter`: Write blocks from that line on until cancelled
// or past its bound.
struct fakeTransport : Transport {
  record rec;
  bool failDial = false;
  bool failOpen = false;
  // Negative means no stall. With 2, the first two lines are recorded and the third Write blocks.
  int stallAfter = -1;

  // Two mutexes are in play: rec.mu guards the shared record, and the call's own mu guards its
  // cancelled flag and goes with cv. Where both are held, mu is taken first.
  struct call : Call {
    fakeTransport& t;
    sent staged;
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    explicit call(fakeTransport& t) : t(t) {}

    util::Error Open(std::string_view cert, std::chrono::milliseconds) override {
      std::lock_guard l(t.rec.mu);
      t.rec.cert = cert;
      t.rec.opened = true;
      if (t.failOpen) return util::Error("rpc error: code = Unavailable desc = refused");
      return {};
    }
    // Copies both views, since the text belongs to the caller and is still needed in Write and
    // Render.
    void Stage(std::uint64_t, std::string_view line, std::string_view pipe) override {
      staged = {std::string(line), std::string(pipe), false};
    }
    util::Error Write(bool hint, std::chrono::milliseconds bound) override {
      std::unique_lock l(t.rec.mu);
      if (t.stallAfter >= 0 && static_cast<int>(t.rec.lines.size()) >= t.stallAfter) {
        // rec.mu is released before mu is taken and before the wait. Holding it here would reverse
        // the lock order used below and block Cancel, which needs it to leave its mark.
        l.unlock();
        std::unique_lock w(mu);
        // The predicate also catches a Cancel that came before the wait began. Whether the wait
        // ends by cancellation or by the bound, the result is the same ErrStalled.
        cv.wait_for(w, bound, [&] { return cancelled; });
        // As the real transport does, a stalled send cancels the call.
        std::lock_guard r(t.rec.mu);
        t.rec.cancelled = true;
        return util::Error::WithCause("sending: no progress", ErrStalled);
      }
      staged.hint = hint;
      t.rec.lines.push_back(staged);
      return {};
    }
    std::string Render() override { return "line: \"" + staged.line + "\""; }
    util::Error CloseAndRecv(std::chrono::milliseconds) override {
      std::lock_guard l(t.rec.mu);
      t.rec.closed = true;
      return {};
    }
    void Cancel() override {
      {
        // This inner scope gives up mu before rec.mu is taken, so Cancel does not hold one lock
        // while waiting for the other. The flag is set under mu so that a Write about to wait
        // cannot miss the wake-up.
        std::lock_guard w(mu);
        cancelled = true;
      }
      cv.notify_all();
      std::lock_guard l(t.rec.mu);
      t.rec.cancelled = true;
    }
  };

  struct conn : Connection {
    fakeTransport& t;
    // Connections and calls keep a reference to the fake, so it must outlive them.
    explicit conn(fakeTransport& t) : t(t) {}
    std::unique_ptr<Call> NewCall() override { return std::make_unique<call>(t); }
  };

  util::Expected<std::unique_ptr<Connection>> Dial(const std::string& target, bool) override {
    // Recorded before the failure check, so a refused dial still shows its target.
    rec.dialed = target;
    if (failDial) return util::Fail("dial failed");
    return std::unique_ptr<Connection>(std::make_unique<conn>(*this));
  }

  // Filters by pipe because the two readers run side by side: the order within one pipe is fixed,
  // the interleaving of the two is not.
  std::vector<std::string> Lines(std::string_view pipe) {
    std::vector<std::string> out;
    for (const auto& s : rec.lines) {
      if (s.pipe == pipe) out.push_back(s.line);
    }
    return out;
  }
};

class HalvetRun : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so an ID set by one test would otherwise change
  // the exit code rules for the next.
  void TearDown() override { ::unsetenv("ID"); }

  util::Error Run(const std::string& command, std::chrono::milliseconds bound = kStallBound) {
    // The whole script is a single command word. The bound is a parameter so that a stall test
    // need not sit through the default ten seconds.
    HalvetConfig cfg("collector.test:443", true, {command}, "web1.acme.example", false, bound);
    return remoteLog(cfg, client, transport);
  }

  api::MockVelmoraClient client;
  fakeTransport transport;
};

TEST_F(HalvetRun, LinesOfEachPipeInOrderWithTheCertname) {
  EXPECT_CALL(client, NotifyInstallScriptFailure(_)).Times(0);
  auto err = Run(
      "for i in 1 2 3; do echo out$i; echo err$i >&2; done; printf 'a\\r\\nb'; "
      "printf '\\nlast' >&2");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(transport.rec.dialed, "collector.test:443");
  EXPECT_EQ(transport.rec.cert, "web1.acme.example");
  EXPECT_TRUE(transport.rec.closed);
  EXPECT_FALSE(transport.rec.cancelled);
  // "a\r\nb" yields "a" and "b": the carriage return goes with the line end, and the last line is
  // sent although it has no newline.
  EXPECT_EQ(transport.Lines("stdout"), (std::vector<std::string>{"out1", "out2", "out3", "a", "b"}));
  // The "\nlast" written after "err3\n" gives an empty line and then "last", so empty lines are
  // kept as messages of their own.
  EXPECT_EQ(transport.Lines("stderr"),
            (std::vector<std::string>{"err1", "err2", "err3", "", "last"}));
}

// A silent command still opens and finishes its call, so the collector hears of the run.
TEST_F(HalvetRun, NoOutputIsACallWithNoLines) {
  EXPECT_FALSE(Run("true"));
  EXPECT_TRUE(transport.rec.opened);
  EXPECT_TRUE(transport.rec.lines.empty());
  EXPECT_TRUE(transport.rec.closed);
}

TEST_F(HalvetRun, OverlongLineGoesInPiecesAndLaterLinesFollow) {
  // 1 MiB of a two-byte character, so that a cut in the middle of one
  // would show as a broken character.
  auto err = Run("echo before; head -c 1048576 /dev/zero | tr '\\0' x | sed 's/xx/\\xc3\\xa9/g'; "
                 "echo; echo after");
  ASSERT_FALSE(err) << err.Text();
  auto lines = transport.Lines("stdout");
  // Besides the two marker lines there must be at least one piece, which also keeps the front,
  // back and loop bounds below meaningful.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "before");
  EXPECT_EQ(lines.back(), "after");
  std::string joined;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    // The limit is 65535, an odd number, while each character takes two bytes. A cut made blindly
    // at the limit would split a character, so a full piece has to stop at 65534.
    EXPECT_LE(lines[i].size(), kLineBuffer - 1);
    EXPECT_EQ(lines[i].find("\xef\xbf\xbd"), std::string::npos) << "piece " << i;
    joined += lines[i];
  }
  std::string want;
  // 1048576 input bytes make 524288 pairs, and each pair became one two-byte character, so the
  // joined pieces must again be 1 MiB.
  for (int i = 0; i < 524288; ++i) want += "\xc3\xa9";
  EXPECT_EQ(joined, want);
}

TEST_F(HalvetRun, InvalidUTF8IsReplaced) {
  ASSERT_FALSE(Run("printf 'caf\\xe9 ok\\n\\xc3\\xa9t\\xc3\\n'"));
  EXPECT_EQ(transport.Lines("stdout"),
            (std::vector<std::string>{"caf\xef\xbf\xbd ok", "\xc3\xa9t\xef\xbf\xbd"}));
}

TEST_F(HalvetRun, ExitCodes) {
  struct row {
    std::string command;
    const char* id;
    bool ok;
    std::string error;
  };
  // The part after # is a comment to the shell and serves only the text match. Codes 2 and 6 pass
  // for "puppet agent", 4 passes only with ID set to turrisos, and 1 does not pass even then. The
  // match is case-sensitive, and death by a signal is a failure. The last row checks that a
  // percent sign survives and that a backslash is doubled in the quoted command.
  const std::vector<row> rows = {
      {"exit 0", nullptr, true, ""},
      {"exit 2 # puppet agent", nullptr, true, ""},
      {"exit 6 # puppet agent", nullptr, true, ""},
      {"exit 4 # puppet agent", nullptr, false,
       "command \"exit 4 # puppet agent\" failed: exit status 4"},
      {"exit 4 # puppet agent", "turrisos", true, ""},
      {"exit 1 # puppet agent", "turrisos", false,
       "command \"exit 1 # puppet agent\" failed: exit status 1"},
      {"exit 2 # puppet apply", nullptr, false,
       "command \"exit 2 # puppet apply\" failed: exit status 2"},
      {"exit 2 # Puppet Agent", nullptr, false,
       "command \"exit 2 # Puppet Agent\" failed: exit status 2"},
      {"kill -9 $$ # puppet agent", nullptr, false,
       "command \"kill -9 $$ # puppet agent\" failed: signal: killed"},
      {"printf '%w\\t'; exit 3", nullptr, false,
       "command \"printf '%w\\\\t'; exit 3\" failed: exit status 3"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command);
    // Each row gets its own transport and mock, so recorded flags do not carry over and the mock's
    // expectations are checked at the end of the row.
    fakeTransport fresh;
    api::MockVelmoraClient mock;
    if (r.id) ::setenv("ID", r.id, 1); else ::unsetenv("ID");
    if (r.ok) {
      EXPECT_CALL(mock, NotifyInstallScriptFailure(_)).Times(0);
    } else {
      // The notification itself is made to fail here. The exact comparison of the error text below
      // then shows that the command's own error is still the one returned.
      EXPECT_CALL(mock, NotifyInstallScriptFailure(
                            Field(&api::InstallScriptInput::Certname, "web1.acme.example")))
          .WillOnce(Return(util::Error("API down")));
    }
    HalvetConfig cfg("c:443", true, {r.command}, "web1.acme.example", false);
    util::Error err = remoteLog(cfg, mock, fresh);
    EXPECT_EQ(err.Text(), r.error);
    // A failed run's call is cancelled, never finished.
    EXPECT_EQ(fresh.rec.closed, r.ok);
    EXPECT_EQ(fresh.rec.cancelled, !r.ok);
  }
}

// A task or command that cannot be started (here the process limit of an
// unprivileged user: the streaming task does not fit in 1; in 2, beside the
// main thread and the streaming task, the command does not) fails the run
// with an error that names the limit, and the call is cancelled. In a child process,
// which alone gets the uid and the limit.
TEST(HalvetLimits, ATaskThatCannotStartFailsTheRunBeforeTheCommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take an unused uid";
  struct row {
    rlim_t limit;
    std::string error;
    bool dialed;
  } rows[] = {
      {1, "starting the streaming task: too many processes (limit 1)", true},
      {2, "failed to start command: fork/exec /bin/bash: too many processes (limit 2)", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.limit);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A uid no process on the machine runs as, so that only ours count.
      const uid_t uid = 61000 + static_cast<uid_t>(::getpid() % 4000);
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(10);
      struct rlimit rl = {r.limit, r.limit};
      if (::setrlimit(RLIMIT_NPROC, &rl) != 0) _exit(11);
      fakeTransport transport;
      ::testing::NiceMock<api::MockVelmoraClient> client;
      const std::string marker = "/tmp/halvet-limits-" + std::to_string(::getpid());
      HalvetConfig cfg("c:443", true, {"echo ran > " + marker}, "web1.acme.example", false);
      util::Error err = remoteLog(cfg, client, transport);
      if (err.Text() != r.error) {
        std::fprintf(stderr, "got: %s\n", err.Text().c_str());
        _exit(1);
      }
      if (::access(marker.c_str(), F_OK) == 0) {  // the command ran
        ::unlink(marker.c_str());
        _exit(2);
      }
      if (transport.rec.closed) _exit(3);                 // finished, not cancelled
      if ((transport.rec.dialed == "c:443") != r.dialed) _exit(4);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// Without reader tasks both pipes are read on one thread: a command that
// fills its standard error before it writes a line to standard output must
// not stall (reading standard output first would wait for ever), and each
// pipe's lines arrive whole and in order.
TEST(ReadPipesHere, NeitherPipeStallsTheOther) {
  auto out = shell::MakePipe();
  auto err = shell::MakePipe();
  ASSERT_TRUE(out && err);
  auto pid = shell::Spawn("/bin/bash",
                          {"/bin/bash", "-c",
                           "for i in $(seq 1 20000); do echo err$i >&2; done; echo out1; "
                           "echo err-last >&2; printf out2"},
                          out->Write.get(), err->Write.get());
  ASSERT_TRUE(pid) << pid.error().Text();
  out->Write.reset();
  err->Write.reset();
  lineQueue queue;
  std::string outText, errText;
  std::thread consumer([&] {
    while (queue.Take([&](const lineQueue::chunk& c) {
      (c.pipe == "stdout" ? outText : errText).append(c.text);
    })) {
    }
  });
  readPipesHere(out->Read.get(), err->Read.get(), queue);
  queue.Close(false);
  consumer.join();
  EXPECT_FALSE(shell::Wait(*pid).Err());
  EXPECT_EQ(outText, "out1\nout2");
  std::string want;
  for (int i = 1; i <= 20000; ++i) want += "err" + std::to_string(i) + "\n";
  EXPECT_EQ(errText, want + "err-last\n");
}

TEST(LineQueue, AReaderCountsAsWaitingOnlyUntilItsChunkIsTaken) {
  lineQueue q;
  std::thread a([&] { q.Put({"a\n", "stdout", false}); });
  std::thread b;
  // Each flag starts as the opposite of what is expected, so a callback that did not set it would
  // fail the test.
  bool otherDuringA = true, otherLater = false, otherDuringB = true;
  ASSERT_TRUE(q.Take([&](const lineQueue::chunk& c) {
    EXPECT_EQ(c.text, "a\n");
    // Take lowers the waiting count before it calls back, so the reader whose chunk is in hand
    // must not be seen as another one waiting.
    otherDuringA = q.OtherWaiting();
    // Started from inside the callback so that the second Put surely comes while the first chunk
    // is still held. Its chunk cannot be taken until this callback returns.
    b = std::thread([&] { q.Put({"b\n", "stderr", false}); });
    // The second reader waits to put while the first chunk is in hand.
    for (int i = 0; i < 5000 && !q.OtherWaiting(); ++i) std::this_thread::sleep_for(1ms);
    otherLater = q.OtherWaiting();
  }));
  ASSERT_TRUE(q.Take([&](const lineQueue::chunk& c) {
    EXPECT_EQ(c.pipe, "stderr");
    // Whether or not the first reader has run since, nobody else waits.
    otherDuringB = q.OtherWaiting();
  }));
  // Put returns once its chunk is taken, and both have been, so neither join can hang.
  a.join();
  b.join();
  q.Close(false);
  // With the queue empty and closed, Take returns false without calling back. Close(false) must
  // also leave Abandoned false.
  EXPECT_FALSE(q.Take([](const lineQueue::chunk&) {}));
  EXPECT_FALSE(otherDuringA);
  EXPECT_TRUE(otherLater);
  EXPECT_FALSE(otherDuringB);
  EXPECT_FALSE(q.Abandoned());
}

TEST(ShouldIgnorePuppetAgentError, WordsAreJoinedBeforeTheMatch) {
  using shell::ExitStatus;
  EXPECT_TRUE(shouldIgnorePuppetAgentError({"puppet", "agent", "-t"}, ExitStatus::Exited(2)));
  EXPECT_FALSE(
      shouldIgnorePuppetAgentError({"puppet", "agent", "-t"}, ExitStatus::Signalled(SIGKILL)));
  EXPECT_FALSE(shouldIgnorePuppetAgentError({"puppet  agent"}, ExitStatus::Exited(0)));
}

TEST_F(HalvetRun, CollectorUnreachableLeavesTheResultAlone) {
  logger::LogCapture logs(true);
  // The dial fails here. Further down, the dial succeeds and opening the call fails; in both cases
  // the command's success must stand.
  transport.failDial = true;
  EXPECT_FALSE(Run("echo hi; exit 0"));
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("failed to connect to halvet server"));
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("failed to initialize log stream"));

  fakeTransport refused;
  refused.failOpen = true;
  // Drops the first run's records, which contain the same message and would satisfy the check
  // below.
  logs.Clear();
  // This prints about 589 kB, far beyond a default Linux pipe of 64 KiB. The run can end only if
  // the output is still drained after the call was refused.
  HalvetConfig cfg("c:443", true, {"seq 1 100000"}, "w", false);
  EXPECT_FALSE(remoteLog(cfg, client, refused));
  EXPECT_TRUE(refused.rec.lines.empty());
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr(
                               "failed to initialize log stream\",\"error\":\"rpc error: code = "
                               "Unavailable desc = refused\""));
}

TEST_F(HalvetRun, CollectorThatStopsReadingIsGivenUp) {
  logger::LogCapture logs(true);
  // Lines "1" and "2" get through and the third Write blocks until its 200 ms bound. After that
  // the remaining output has to be read and dropped for the command to finish.
  transport.stallAfter = 2;
  // Far more output than the pipes hold: without the bound the command
  // would wait for ever.
  EXPECT_FALSE(Run("seq 1 500000; echo done", 200ms));
  EXPECT_EQ(transport.Lines("stdout"), (std::vector<std::string>{"1", "2"}));
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("streaming given up"));
  // The call was cancelled; it is not finished as well.
  EXPECT_TRUE(transport.rec.cancelled);
  EXPECT_FALSE(transport.rec.closed);
}

TEST_F(HalvetRun, BufferHintOnlyWhileAnotherLineIsWaiting) {
  // Two bursts: the last line of each must go out at once.
  // One write for the first burst: the external printf flushes once.
  ASSERT_FALSE(Run("/usr/bin/printf 'a\\nb\\nc\\n'; sleep 0.3; echo d"));
  // The burst "a", "b", "c" arrives in one read: "a" and "b" each have a successor at hand and
  // carry the hint, "c" does not. The pause keeps "d" out of that read, so it stands alone and has
  // no hint either.
  ASSERT_EQ(transport.rec.lines.size(), 4u);
  EXPECT_TRUE(transport.rec.lines[0].hint);
  EXPECT_TRUE(transport.rec.lines[1].hint);
  EXPECT_FALSE(transport.rec.lines[2].hint);
  EXPECT_FALSE(transport.rec.lines[3].hint);
}

TEST_F(HalvetRun, NoDescriptorReachesTheChild) {
  // Only 0, 1, 2 and the one bash opens for listing.
  ASSERT_FALSE(Run("ls /proc/self/fd | wc -l"));
  // One descriptor leaked by the parent, such as a pipe end, would make this 5.
  EXPECT_EQ(transport.Lines("stdout"), std::vector<std::string>{"4"});
}

TEST(NewHalvet, AddressFollowsTheAPIHost) {
  api::MockVelmoraClient client;
  ::unsetenv("VELMORA_ENV");
  std::string prod = NewHalvet(client).Address();
  ::setenv("VELMORA_ENV", "1", 1);
  std::string beta = NewHalvet(client).Address();
  ::setenv("VELMORA_ENV", "true", 1);
  // Only "1" is shown to switch the address: "true" gives the same one as leaving the variable
  // unset.
  EXPECT_EQ(NewHalvet(client).Address(), prod);
  ::unsetenv("VELMORA_ENV");
  auto host = [](std::string url) {
    url = url.substr(url.find("://") + 3);
    return url.substr(0, url.find('/'));
  };
  ::unsetenv("VELMORA_ENV");
  // The variable is put back to the value the address was made with before each comparison, so
  // that both sides come from the same setting.
  EXPECT_EQ(prod, host(api::GetVelmoraURL()) + ":443");
  ::setenv("VELMORA_ENV", "1", 1);
  EXPECT_EQ(beta, host(api::GetVelmoraURL()) + ":443");
  ::unsetenv("VELMORA_ENV");
  EXPECT_NE(prod, beta);
}

// The real transport against an in-process collector over plaintext
// loopback. It reads the messages' wire format itself.
bool varint(std::string_view& in, std::uint64_t& v) {
  v = 0;
  // Seven bits per byte, lowest group first: 0xAC 0x02 gives 44 + (2 << 7) = 300. The shift limit
  // allows ten bytes and keeps the shift below the width of the type. Input that ends in
  // mid-number returns false.
  for (int shift = 0; !in.empty() && shift < 64; shift += 7) {
    auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= std::uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// "pipe:line" of one LogLine message.
std::string decodeLine(const grpc::ByteBuffer& bb) {
  grpc::Slice slice;
  if (!bb.DumpToSingleSlice(&slice).ok()) return "?";
  std::string_view in(reinterpret_cast<const char*>(slice.begin()), slice.size());
  std::string line, pipe;
  std::uint64_t key, v;
  while (!in.empty() && varint(in, key)) {
    // The low three bits of the key are the wire type, the rest the field number. 0x12 is type 2,
    // field 2, the line; 0x1A is type 2, field 3, the pipe. A varint is read past and dropped, as
    // the timestamp differs from run to run.
    if ((key & 7) == 0) {
      varint(in, v);
    } else if ((key & 7) == 2 && varint(in, v) && v <= in.size()) {
      ((key >> 3) == 2 ? line : pipe) = std::string(in.substr(0, v));
      in.remove_prefix(v);
    } else {
      return "?";
    }
  }
  // A field that is absent stays empty, so an empty stdout line reads as "stdout:".
  return pipe + ":" + line;
}

// A client-streaming service registered by hand on raw byte buffers, so the test sees the bytes as
// sent. A different method name gives a server that does not know the client's call.
class collector final : public grpc::Service {
 public:
  explicit collector(const char* method = "/Halvet/SendLog") {
    // The service takes ownership of the method object, hence the bare new.
    AddMethod(new grpc::internal::RpcServiceMethod(
        method, grpc::internal::RpcMethod::CLIENT_STREAMING,
        new grpc::internal::ClientStreamingHandler<collector, grpc::ByteBuffer, grpc::ByteBuffer>(
            [](collector* c, grpc::ServerContext* ctx, grpc::ServerReader<grpc::ByteBuffer>* r,
               grpc::ByteBuffer* reply) { return c->SendLog(ctx, r, reply); },
            this)));
  }

  // Runs on a server thread. mu is held only while shared fields are touched and released around
  // Read, so that WaitLine can look at the lines while the call is still open.
  grpc::Status SendLog(grpc::ServerContext* ctx, grpc::ServerReader<grpc::ByteBuffer>* reader,
                       grpc::ByteBuffer* reply) {
    std::unique_lock l(mu);
    auto md = ctx->client_metadata().find("moravent-cert");
    // The metadata value is not promised to end in a zero byte, so its length is passed along.
    if (md != ctx->client_metadata().end()) cert = std::string(md->second.data(), md->second.size());
    l.unlock();
    grpc::ByteBuffer msg;
    int n = 0;
    // The count is tested before Read: with stopAfter at 1, one message is taken and the next is
    // left unread.
    while ((stopAfter < 0 || n < stopAfter) && reader->Read(&msg)) {
      ++n;
      l.lock();
      lines.push_back(decodeLine(msg));
      cv.notify_all();
      l.unlock();
    }
    // Stays in the handler without reading until the client cancels. Returning would end the call
    // with a status, and the client would see a finished call instead of a stalled one.
    if (stopAfter >= 0) {
      while (!ctx->IsCancelled()) std::this_thread::sleep_for(10ms);
    }
    l.lock();
    // A non-empty value is also the signal that WaitEnd waits for, so it is set after the last
    // line is stored.
    ended = ctx->IsCancelled() ? "cancelled" : "closed";
    cv.notify_all();
    grpc::Slice empty("");
    *reply = grpc::ByteBuffer(&empty, 1);
    return status;
  }

  // Whether `line` arrives within 10 s.
  bool WaitLine(const std::string& line) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] {
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }

  // Gives an empty string if the call has not ended within ten seconds, which fails the comparison
  // instead of hanging. Tests call it before they read cert and lines without the lock.
  std::string WaitEnd() {
    std::unique_lock l(mu);
    cv.wait_for(l, 10s, [&] { return !ended.empty(); });
    return ended;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::string cert;
  std::vector<std::string> lines;
  std::string ended;
  int stopAfter = -1;
  grpc::Status status = grpc::Status::OK;
};

class GrpcRun : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    // Port 0 lets the system choose a free one, which BuildAndStart writes into port.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&service);
    server = b.BuildAndStart();
    ASSERT_TRUE(server);
  }
  // Calls still open after the one-second grace are cancelled, which also releases a handler
  // waiting for cancellation.
  void TearDown() override { server->Shutdown(std::chrono::system_clock::now() + 1s); }

  util::Error Run(const std::string& command, std::chrono::milliseconds bound = kStallBound) {
    HalvetConfig cfg("127.0.0.1:" + std::to_string(port), true, {command}, "web1.acme.example",
                     true, bound);
    return remoteLog(cfg, client, GrpcTransport());
  }

  // Declared before the server and so destroyed after it, because the server keeps using the
  // registered service.
  collector service;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
  ::testing::NiceMock<api::MockVelmoraClient> client;
};

TEST_F(GrpcRun, LinesReachTheCollectorAndTheCallIsFinished) {
  ASSERT_FALSE(Run("echo one; echo two >&2; echo; echo three"));
  EXPECT_EQ(service.WaitEnd(), "closed");
  EXPECT_EQ(service.cert, "web1.acme.example");
  std::vector<std::string> out;
  for (auto& l : service.lines) if (l.starts_with("stdout:")) out.push_back(l);
  EXPECT_EQ(out, (std::vector<std::string>{"stdout:one", "stdout:", "stdout:three"}));
  EXPECT_THAT(service.lines, ::testing::Contains("stderr:two"));
}

// Sockets this process holds open.
int openSockets() {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char path[64], target[256];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    // An unused descriptor number makes readlink return -1. It adds no terminating zero either, so
    // the target is compared by length; for a socket it starts with "socket:".
    ssize_t len = ::readlink(path, target, sizeof target - 1);
    if (len > 0 && std::string_view(target, static_cast<std::size_t>(len)).starts_with("socket:")) ++n;
  }
  return n;
}

TEST_F(GrpcRun, NoConnectionOutlivesTheRun) {
  ASSERT_FALSE(Run("echo warm-up"));  // loads the transport
  service.WaitEnd();
  std::this_thread::sleep_for(100ms);
  // Both ends of a loopback connection live in this process, so one left open can add two to the
  // count.
  int before = openSockets();
  // A command that fails at once cancels its call while the connection may
  // still be being set up: the case that used to leave one open.
  for (int i = 0; i < 8; ++i) {
    ASSERT_FALSE(Run("echo again"));
    EXPECT_TRUE(Run("exit 1"));
  }
  // The server notices the closed connections in its own time.
  // (The warm-up's own connection may still have been closing when
  // counted: fewer is fine, more is a leak.)
  for (int i = 0; i < 3000 && openSockets() > before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(openSockets(), before);
}

TEST_F(GrpcRun, FailedRunCancelsTheCall) {
  EXPECT_TRUE(Run("echo one; exit 5"));
  EXPECT_EQ(service.WaitEnd(), "cancelled");
}

TEST_F(GrpcRun, CollectorThatStopsReadingDoesNotHoldTheCommand) {
  logger::LogCapture logs(true);
  service.stopAfter = 1;
  // 300000 lines of 41 bytes are about 12 MB, meant to fill the buffers between command and
  // collector so that a send really stalls.
  EXPECT_FALSE(Run("yes 0123456789012345678901234567890123456789 | head -n 300000", 500ms));
  EXPECT_EQ(service.WaitEnd(), "cancelled");
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("streaming given up"));
}

TEST_F(GrpcRun, NothingListening) {
  logger::LogCapture logs(true);
  // Dial does not connect yet, so the refusal shows up when the call is opened, and the command
  // still succeeds.
  HalvetConfig cfg("127.0.0.1:1", true, {"echo hi"}, "w", true);
  EXPECT_FALSE(remoteLog(cfg, client, GrpcTransport()));
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("failed to initialize log stream"));
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("Unavailable"));
}

TEST_F(GrpcRun, ALineReachesTheCollectorWhileTheCommandIsQuiet) {
  // The command waits, printing nothing, until the collector has its first
  // line: a transport that held it back would leave it waiting.
  std::string flag = ::testing::TempDir() + "tw-halvet-seen-" + std::to_string(::getpid());
  ::unlink(flag.c_str());
  // Closes the loop: the collector's receipt of the first line creates the file that the command
  // is polling for.
  std::thread watch([&] {
    if (service.WaitLine("stdout:first")) std::fclose(std::fopen(flag.c_str(), "w"));
  });
  // The command polls for up to 100 times 0.1 s. Its last test fails if the file never came, so
  // the run's own result shows a line that was held back.
  ASSERT_FALSE(Run("echo first; for i in $(seq 100); do [ -e " + flag +
                   " ] && break; sleep 0.1; done; [ -e " + flag + " ] && echo seen"));
  watch.join();
  ::unlink(flag.c_str());
  EXPECT_EQ(service.WaitEnd(), "closed");
  EXPECT_THAT(service.lines, ::testing::Contains("stdout:seen"));
}

TEST_F(GrpcRun, CollectorStatusIsReportedDecoded) {
  logger::LogCapture logs(true);
  // gRPC percent-encodes the status message on the wire, so a literal percent sign tells whether
  // it was decoded exactly once. The log is JSON, hence the extra backslashes before the quotes in
  // the expected text.
  service.status = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "50% off: \"quoted\"");
  EXPECT_FALSE(Run("echo one"));
  EXPECT_EQ(service.WaitEnd(), "closed");
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("failed to close log stream"));
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr(
                               "code = InvalidArgument desc = 50% off: \\\"quoted\\\""));
}

TEST_F(GrpcRun, UnknownMethodEndsTheCallAtOnce) {
  // A server without the method answers with a status alone, no reply.
  logger::LogCapture logs(true);
  // Knows only /Halvet/Other, so the client's call to /Halvet/SendLog finds no method.
  collector elsewhere("/Halvet/Other");
  grpc::ServerBuilder b;
  int other = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &other);
  b.RegisterService(&elsewhere);
  auto bare = b.BuildAndStart();
  ASSERT_TRUE(bare);
  HalvetConfig cfg("127.0.0.1:" + std::to_string(other), true, {"echo hi; echo there"}, "w",
                   true);
  EXPECT_FALSE(remoteLog(cfg, client, GrpcTransport()));
  // Not necessarily that status: libcurl 7.88 loses a status-only reply
  // that comes with a reset of the stream it is still sending on, and
  // reports the reset.
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("rpc error: code = "));
  // Whichever error is reported, a call that got no reply must not be logged with an OK status.
  EXPECT_THAT(logs.Text(), ::testing::Not(::testing::HasSubstr("code = OK")));
  bare->Shutdown(std::chrono::system_clock::now() + 1s);
}

}  // namespace
}  // namespace halvet

// The gRPC side of the log stream, built as a loadable module (see
// grpc_abi.h). One call is driven by one thread at a time through a
// completion queue of its own, so that every wait has a bound and a cancel
// from another thread ends it.
#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "halvet/grpc_abi.h"
#include "logs.grpc.pb.h"

namespace {

void setError(char* err, size_t errLen, const std::string& text) {
  if (errLen == 0) return;
  size_t n = std::min(text.size(), errLen - 1);
  std::memcpy(err, text.data(), n);
  err[n] = '\0';
}

const char* codeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::OK: return "OK";
    case grpc::CANCELLED: return "Canceled";
    case grpc::UNKNOWN: return "Unknown";
    case grpc::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::NOT_FOUND: return "NotFound";
    case grpc::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::ABORTED: return "Aborted";
    case grpc::OUT_OF_RANGE: return "OutOfRange";
    case grpc::UNIMPLEMENTED: return "Unimplemented";
    case grpc::INTERNAL: return "Internal";
    case grpc::UNAVAILABLE: return "Unavailable";
    case grpc::DATA_LOSS: return "DataLoss";
    case grpc::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

std::string statusText(const grpc::Status& s) {
  return std::string("rpc error: code = ") + codeName(s.error_code()) +
         " desc = " + s.error_message();
}

struct channel {
  std::shared_ptr<grpc::Channel> ch;
  std::unique_ptr<Halvet::Stub> stub;
};

struct call {
  channel* ch;
  // The queue outlives the call it serves: members go in reverse order.
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientAsyncWriter<LogLine>> writer;
  ReceiveResponse reply;
  LogLine msg;
  // Set once the call has ended (failed, cancelled or finished): later
  // operations report this instead of touching the stream.
  std::string ended;

  ~call() {
    // Nothing may be left in the queue when it goes away.
    if (writer && ended.empty()) ctx.TryCancel();
    cq.Shutdown();
    void* tag;
    bool ok;
    while (cq.Next(&tag, &ok)) {
    }
  }

  // Waits for the operation just started; false when it failed. After
  // `timeoutMs` the call is cancelled, which ends the operation.
  bool await(int timeoutMs, bool& timedOut) {
    void* tag;
    bool ok = false;
    timedOut = false;
    auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(timeoutMs);
    switch (cq.AsyncNext(&tag, &ok, deadline)) {
      case grpc::CompletionQueue::GOT_EVENT:
        return ok;
      case grpc::CompletionQueue::TIMEOUT:
        timedOut = true;
        ctx.TryCancel();
        cq.Next(&tag, &ok);
        return false;
      case grpc::CompletionQueue::SHUTDOWN:
        return false;
    }
    return false;
  }

  // The call's final status, once an operation has failed.
  std::string finish(int timeoutMs, bool timedOut, const char* what) {
    if (timedOut) {
      ended = std::string(what) + ": no progress in " + std::to_string(timeoutMs / 1000) +
              " s; call cancelled";
      // The status is still collected so that nothing stays queued.
    }
    grpc::Status status;
    writer->Finish(&status, reinterpret_cast<void*>(2));
    bool t;
    await(timeoutMs, t);
    if (ended.empty()) ended = status.ok() ? std::string("EOF") : statusText(status);
    return ended;
  }
};

void* channelNew(const char* target, int noTLS, const char* roots, size_t rootsLen, char* err,
                 size_t errLen) {
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs.assign(roots, rootsLen);
  std::shared_ptr<grpc::ChannelCredentials> creds =
      noTLS ? grpc::InsecureChannelCredentials() : grpc::SslCredentials(tls);
  if (!creds) {
    setError(err, errLen, "cannot set up transport credentials");
    return nullptr;
  }
  grpc::ChannelArguments args;
  // One attempt per run: a collector that is down is not waited for.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  auto c = std::make_unique<channel>();
  c->ch = grpc::CreateCustomChannel(target, creds, args);
  if (!c->ch) {
    setError(err, errLen, std::string("cannot create a channel to ") + target);
    return nullptr;
  }
  c->stub = Halvet::NewStub(c->ch);
  return c.release();
}

// A channel dropped while its connection is still being set up (a call
// cancelled early: the command failed at once) can leave that connection
// open until the process ends. Letting the attempt settle first, briefly,
// closes it with the channel.
void channelFree(void* p) {
  auto* c = static_cast<channel*>(p);
  auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(1);
  while (c->ch->GetState(false) == GRPC_CHANNEL_CONNECTING &&
         c->ch->WaitForStateChange(GRPC_CHANNEL_CONNECTING, deadline)) {
  }
  delete c;
}

void* callNew(void* c) {
  auto* k = new call;
  k->ch = static_cast<channel*>(c);
  return k;
}

int callOpen(void* p, const char* cert, size_t certLen, int timeoutMs, char* err, size_t errLen) {
  auto* k = static_cast<call*>(p);
  k->ctx.AddMetadata("moravent-cert", std::string(cert, certLen));
  k->writer = k->ch->stub->PrepareAsyncSendLog(&k->ctx, &k->reply, &k->cq);
  k->writer->StartCall(reinterpret_cast<void*>(1));
  bool timedOut;
  if (k->await(timeoutMs, timedOut)) return 0;
  setError(err, errLen, k->finish(timeoutMs, timedOut, "opening the call"));
  return timedOut ? 2 : 1;
}

void callStage(void* p, uint64_t timestamp, const char* line, size_t lineLen, const char* pipe,
               size_t pipeLen) {
  auto* k = static_cast<call*>(p);
  k->msg.set_timestamp(timestamp);
  k->msg.mutable_line()->assign(line, lineLen);
  k->msg.mutable_pipe()->assign(pipe, pipeLen);
}

int callWrite(void* p, int bufferHint, int timeoutMs, char* err, size_t errLen) {
  auto* k = static_cast<call*>(p);
  if (!k->ended.empty()) {
    setError(err, errLen, k->ended);
    return 1;
  }
  grpc::WriteOptions opts;
  if (bufferHint) opts.set_buffer_hint();
  k->writer->Write(k->msg, opts, reinterpret_cast<void*>(3));
  bool timedOut;
  if (k->await(timeoutMs, timedOut)) return 0;
  setError(err, errLen, k->finish(timeoutMs, timedOut, "sending"));
  return timedOut ? 2 : 1;
}

size_t callRender(void* p, char* out, size_t outLen) {
  std::string text = static_cast<call*>(p)->msg.ShortDebugString();
  std::memcpy(out, text.data(), std::min(outLen, text.size()));
  return text.size();
}

int callCloseAndRecv(void* p, int timeoutMs, char* err, size_t errLen) {
  auto* k = static_cast<call*>(p);
  if (!k->ended.empty()) {
    setError(err, errLen, k->ended);
    return 1;
  }
  bool timedOut;
  k->writer->WritesDone(reinterpret_cast<void*>(4));
  if (!k->await(timeoutMs, timedOut)) {
    setError(err, errLen, k->finish(timeoutMs, timedOut, "closing the call"));
    return timedOut ? 2 : 1;
  }
  grpc::Status status;
  k->writer->Finish(&status, reinterpret_cast<void*>(5));
  bool ok = k->await(timeoutMs, timedOut);
  k->ended = "call finished";
  if (timedOut) {
    setError(err, errLen, "waiting for the reply: no progress in " +
                              std::to_string(timeoutMs / 1000) + " s; call cancelled");
    return 2;
  }
  if (!ok || !status.ok()) {
    setError(err, errLen, statusText(status));
    return 1;
  }
  return 0;
}

void callCancel(void* p) { static_cast<call*>(p)->ctx.TryCancel(); }

void callFree(void* p) { delete static_cast<call*>(p); }

const tw_halvet_grpc_ops kOps = {
    kHalvetGrpcAbi, channelNew,  channelFree,
    callNew,        callOpen,    callStage,
    callWrite,      callRender,  callCloseAndRecv,
    callCancel,     callFree,
};

// gRPC's and protobuf's own diagnostics would land on our standard error
// between the program's log records; every failure that matters reaches
// the caller as a status instead.
void dropLog(gpr_log_func_args*) {}

}  // namespace

extern "C" __attribute__((visibility("default"))) const tw_halvet_grpc_ops*
tw_halvet_grpc_module(void) {
  static const bool quiet = [] {
    gpr_set_log_function(dropLog);
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)quiet;
  return &kOps;
}

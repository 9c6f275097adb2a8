// Stand-in log collector for system tests and benchmarks: serves
// "/Halvet/SendLog" and records every call as JSON lines.
//
//   collector --listen HOST:PORT (--cert FILE --key FILE | --plaintext)
//             [--log FILE] [--ready FILE] [--read-delay-ms N]
//             [--stop-reading-after N] [--count-only]
//
// Records (one JSON object a line, written as they happen so that a test can
// poll the file while the client still runs):
//   {"event":"start","call":1,"peer":"ipv4:...","cert":["web1..."],"ms":...}
//   {"event":"line","call":1,"seq":0,"pipe":"stdout","line":"...",
//    "timestamp":1700000000,"ms":...}
//   {"event":"stopped","call":1,"messages":N,"ms":...}   (--stop-reading-after)
//   {"event":"end","call":1,"how":"closed"|"cancelled","half_closed":true,
//    "messages":N,"bytes":B,"ms":...}
// "closed": the client half-closed and got one ReceiveResponse with status
// OK; "cancelled": the call ended any other way (client cancelled, connection
// lost). "ms" is the receive time in milliseconds since the Unix epoch;
// "bytes" counts the text of the lines. --count-only leaves out the "line"
// records (for throughput runs).
//
// The ready file receives "HOST:PORT" (the bound port when PORT is 0) once
// the server listens.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include "logs.grpc.pb.h"
#include "logs.pb.h"

namespace {

struct Options {
  std::string listen;
  std::string cert, key;
  bool plaintext = false;
  std::string log, ready;
  long readDelayMs = 0;
  long stopReadingAfter = -1;
  bool countOnly = false;
};

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// JSON string literal of s. Bytes of 0x80 and above pass through: the
// runtime has already checked that the text is UTF-8.
void AppendJSON(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Appends whole records to the log with one write each, so that readers
// never see half a record.
class EventLog {
 public:
  explicit EventLog(const std::string& path) {
    if (!path.empty()) {
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd_ < 0) {
        std::perror(path.c_str());
        std::exit(2);
      }
    }
  }
  void Write(std::string record) {
    if (fd_ < 0) return;
    record += '\n';
    std::lock_guard<std::mutex> lock(mu_);
    const char* p = record.data();
    size_t left = record.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::perror("collector: log");
        std::exit(2);
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  int fd_ = -1;
  std::mutex mu_;
};

std::atomic<long> nextCall{1};

// One call. Reads one message at a time; a read is started only after the
// previous one is recorded, so the client is held back by flow control when
// the collector is slow or stops reading.
class Call : public grpc::ServerReadReactor<LogLine> {
 public:
  Call(const Options& opts, EventLog& log, grpc::CallbackServerContext* ctx,
       ReceiveResponse* response)
      : opts_(opts), log_(log), ctx_(ctx), response_(response), id_(nextCall++) {
    startMs_ = NowMs();
    std::string r = "{\"event\":\"start\",\"call\":" + std::to_string(id_) + ",\"peer\":";
    AppendJSON(r, ctx_->peer());
    r += ",\"cert\":[";
    auto range = ctx_->client_metadata().equal_range("moravent-cert");
    bool first = true;
    for (auto it = range.first; it != range.second; ++it) {
      if (!first) r += ',';
      first = false;
      AppendJSON(r, std::string_view(it->second.data(), it->second.size()));
    }
    r += "],\"ms\":" + std::to_string(startMs_) + "}";
    log_.Write(std::move(r));
    Next();
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // End of the client's stream: a half-close, or the call is gone.
      std::lock_guard<std::mutex> lock(mu_);
      reading_ = false;
      halfClosed_ = !ctx_->IsCancelled();
      if (halfClosed_) {
        response_->set_message("received " + std::to_string(messages_) + " lines");
        response_->set_elapsed_time(static_cast<int32_t>(NowMs() - startMs_));
        FinishLocked(grpc::Status::OK);
      } else {
        FinishLocked(grpc::Status::CANCELLED);
      }
      return;
    }
    long long ms = NowMs();
    ++messages_;
    bytes_ += msg_.line().size();
    if (!opts_.countOnly) {
      std::string r;
      r.reserve(msg_.line().size() + 128);
      r = "{\"event\":\"line\",\"call\":" + std::to_string(id_) +
          ",\"seq\":" + std::to_string(messages_ - 1) + ",\"pipe\":";
      AppendJSON(r, msg_.pipe());
      r += ",\"line\":";
      AppendJSON(r, msg_.line());
      r += ",\"timestamp\":" + std::to_string(msg_.timestamp()) + ",\"ms\":" + std::to_string(ms) +
           "}";
      log_.Write(std::move(r));
    }
    Next();
  }

  void OnCancel() override {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
    // With a read pending, its failure finishes the call.
    if (!reading_) FinishLocked(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    // Only here is it final whether the client got our status.
    bool closed = finishedOK_ && !ctx_->IsCancelled();
    log_.Write("{\"event\":\"end\",\"call\":" + std::to_string(id_) + ",\"how\":\"" +
               (closed ? "closed" : "cancelled") + "\",\"half_closed\":" +
               (halfClosed_ ? "true" : "false") + ",\"messages\":" + std::to_string(messages_) +
               ",\"bytes\":" + std::to_string(bytes_) + ",\"ms\":" + std::to_string(NowMs()) +
               "}");
    delete this;
  }

 private:
  void Next() {
    std::lock_guard<std::mutex> lock(mu_);
    if (opts_.stopReadingAfter >= 0 && messages_ >= opts_.stopReadingAfter) {
      // Keep the call open, unread, until the client gives up.
      reading_ = false;
      log_.Write("{\"event\":\"stopped\",\"call\":" + std::to_string(id_) +
                 ",\"messages\":" + std::to_string(messages_) +
                 ",\"ms\":" + std::to_string(NowMs()) + "}");
      if (cancelled_) FinishLocked(grpc::Status::CANCELLED);
      return;
    }
    reading_ = true;
    if (opts_.readDelayMs > 0) {
      // Alarms live as long as the call: one may still be returning from its
      // callback when the next is set.
      alarms_.push_back(std::make_unique<grpc::Alarm>());
      alarms_.back()->Set(
          std::chrono::system_clock::now() + std::chrono::milliseconds(opts_.readDelayMs),
          [this](bool) { StartRead(&msg_); });
      return;
    }
    StartRead(&msg_);
  }

  void FinishLocked(const grpc::Status& status) {
    if (finished_) return;
    finished_ = true;
    finishedOK_ = status.ok();
    Finish(status);
  }

  const Options& opts_;
  EventLog& log_;
  grpc::CallbackServerContext* ctx_;
  ReceiveResponse* response_;
  const long id_;
  long long startMs_ = 0;
  LogLine msg_;
  std::vector<std::unique_ptr<grpc::Alarm>> alarms_;
  std::mutex mu_;
  bool reading_ = false, cancelled_ = false, finished_ = false, finishedOK_ = false;
  bool halfClosed_ = false;
  long messages_ = 0;
  unsigned long long bytes_ = 0;
};

class Service final : public Halvet::CallbackService {
 public:
  Service(const Options& opts, EventLog& log) : opts_(opts), log_(log) {}
  grpc::ServerReadReactor<LogLine>* SendLog(grpc::CallbackServerContext* ctx,
                                            ReceiveResponse* response) override {
    return new Call(opts_, log_, ctx, response);
  }

 private:
  const Options& opts_;
  EventLog& log_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "collector: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

int Usage() {
  std::fprintf(stderr,
               "usage: collector --listen HOST:PORT (--cert FILE --key FILE | --plaintext)\n"
               "                 [--log FILE] [--ready FILE] [--read-delay-ms N]\n"
               "                 [--stop-reading-after N] [--count-only]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) std::exit(Usage());
      return args[++i];
    };
    if (a == "--listen") opts.listen = value();
    else if (a == "--cert") opts.cert = value();
    else if (a == "--key") opts.key = value();
    else if (a == "--plaintext") opts.plaintext = true;
    else if (a == "--log") opts.log = value();
    else if (a == "--ready") opts.ready = value();
    else if (a == "--read-delay-ms") opts.readDelayMs = std::stol(value());
    else if (a == "--stop-reading-after") opts.stopReadingAfter = std::stol(value());
    else if (a == "--count-only") opts.countOnly = true;
    else return Usage();
  }
  if (opts.listen.empty() || (!opts.plaintext && (opts.cert.empty() || opts.key.empty()))) {
    return Usage();
  }

  std::shared_ptr<grpc::ServerCredentials> creds;
  if (opts.plaintext) {
    creds = grpc::InsecureServerCredentials();
  } else {
    grpc::SslServerCredentialsOptions ssl(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    ssl.pem_key_cert_pairs.push_back({ReadFile(opts.key), ReadFile(opts.cert)});
    creds = grpc::SslServerCredentials(ssl);
  }

  EventLog log(opts.log);
  Service service(opts, log);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(opts.listen, creds, &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "collector: cannot listen on %s\n", opts.listen.c_str());
    return 1;
  }
  if (!opts.ready.empty()) {
    std::string host = opts.listen.substr(0, opts.listen.rfind(':'));
    std::string tmp = opts.ready + ".tmp";
    {
      std::ofstream f(tmp);
      f << host << ':' << port << '\n';
    }
    std::rename(tmp.c_str(), opts.ready.c_str());
  }
  server->Wait();
  return 0;
}

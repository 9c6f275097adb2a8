// The log stream as a small gRPC client over libcurl's HTTP/2: one POST of
// "/Halvet/SendLog" whose request body is the stream of length-prefixed
// LogLine messages, and whose response carries the one reply and the call's
// status in the trailers.
//
// A call is driven by the thread that uses it: each operation runs the
// multi loop until it is done, and between operations the transfer rests
// paused (the read callback has nothing to give). Cancel, from any thread,
// only sets a flag and wakes the loop; the driving thread does the rest.
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "halvet/transport.h"
#include "halvet/wire.h"
#include "httpx/truststore.h"

namespace halvet {

namespace {

using clock = std::chrono::steady_clock;

// Messages with the buffer hint collect up to this much before they are
// handed on; libcurl's upload buffer is set to the same size.
constexpr std::size_t kHintedBytes = std::size_t{128} * 1024;
// The reply is one short message: more than this is not kept.
constexpr std::size_t kMaxReply = std::size_t{64} * 1024;

// Status codes by the names the collector's side of gRPC gives them.
const char* codeName(long code) {
  static const char* const names[] = {
      "OK",           "Canceled",         "Unknown",           "InvalidArgument",
      "DeadlineExceeded", "NotFound",     "AlreadyExists",     "PermissionDenied",
      "ResourceExhausted", "FailedPrecondition", "Aborted",    "OutOfRange",
      "Unimplemented", "Internal",        "Unavailable",       "DataLoss",
      "Unauthenticated"};
  return code >= 0 && code < 17 ? names[code] : "Unknown";
}

std::string statusText(long code, std::string_view desc) {
  return std::string("rpc error: code = ") + codeName(code) + " desc = " + std::string(desc);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// grpc-message is percent-encoded.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    int hi = s[i] == '%' && i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
    int lo = hi >= 0 ? hexValue(s[i + 2]) : -1;
    if (lo >= 0) {
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool equalsLower(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() &&
         std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == y;
         });
}

class curlCall final : public Call {
 public:
  curlCall(std::string url, bool tls)
      : url_(std::move(url)), tls_(tls), multi_(curl_multi_init()), easy_(curl_easy_init()) {}

  ~curlCall() override {
    if (easy_) {
      if (added_) curl_multi_remove_handle(multi_, easy_);
      curl_easy_cleanup(easy_);
    }
    // Closes the connection: a call not finished by then is cancelled at
    // the collector.
    if (multi_) curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
  }

  util::Error Open(std::string_view cert, std::chrono::milliseconds bound) override {
    if (cert.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return fail(statusText(13, "certname not allowed in metadata"));
    }
    if (!multi_ || !easy_) return fail(statusText(14, curl_easy_strerror(CURLE_FAILED_INIT)));
    std::string certHeader = "moravent-cert: " + std::string(cert);
    for (const char* h : {"content-type: application/grpc", "te: trailers",
                          certHeader.c_str(), "Expect:", "Transfer-Encoding:", "Accept:"}) {
      headers_ = curl_slist_append(headers_, h);
    }
    CURL* e = easy_;
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, tls_ ? "https" : "http");
    // h2c with prior knowledge; over TLS, h2 by ALPN. libcurl 7.x would
    // offer "http/1.1" too, which a server that serves both on one port may
    // take: the list is set on the TLS context instead, "h2" alone.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
    if (tls_) {
      curl_easy_setopt(e, CURLOPT_SSL_ENABLE_ALPN, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &curlCall::onSSLContext);
    }
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // Trusted through the same CA certificates as the management API.
    if (tls_) httpx::UseSystemTrustStore(e);
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kHintedBytes));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "tarnwick-cli");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &curlCall::onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &curlCall::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &curlCall::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
      return fail(statusText(14, "cannot start the transfer"));
    }
    added_ = true;
    // Open once the request's headers are out and the body is asked for.
    return drive([&] { return asked_; }, bound, "opening the call");
  }

  void Stage(std::uint64_t timestamp, std::string_view line, std::string_view pipe) override {
    timestamp_ = timestamp;
    line_.assign(line);
    pipe_.assign(pipe);
  }

  util::Error Write(bool bufferHint, std::chrono::milliseconds bound) override {
    if (!ended_.empty()) return util::Error(ended_);
    if (sent_ == out_.size()) {
      out_.clear();
      sent_ = 0;
    }
    wire::AppendLogLineFrame(out_, timestamp_, line_, pipe_);
    if (bufferHint && out_.size() - sent_ < kHintedBytes) return {};
    // Without the hint the message must be on its way when Write returns:
    // curl has taken all of it (and with it whatever waited before).
    asked_ = false;
    resume();
    return drive([&] { return asked_ && sent_ == out_.size(); }, bound, "sending");
  }

  std::string Render() override { return wire::RenderLogLine(timestamp_, line_, pipe_); }

  util::Error CloseAndRecv(std::chrono::milliseconds bound) override {
    if (!ended_.empty()) return util::Error(ended_);
    halfClosed_ = true;
    resume();
    if (auto err = drive([] { return false; }, bound, "closing the call");
        err && !done_) {
      return err;
    }
    ended_ = "call finished";
    return status();
  }

  void Cancel() override {
    cancelled_.store(true);
    if (multi_) curl_multi_wakeup(multi_);
  }

 private:
  static CURLcode onSSLContext(CURL*, void* ctx, void*) {
    static const unsigned char h2[] = {2, 'h', '2'};
    if (SSL_CTX_set_alpn_protos(static_cast<SSL_CTX*>(ctx), h2, sizeof h2) != 0) {
      return CURLE_SSL_CONNECT_ERROR;
    }
    return CURLE_OK;
  }

  static std::size_t onRead(char* buf, std::size_t size, std::size_t n, void* self) {
    auto* c = static_cast<curlCall*>(self);
    c->asked_ = true;
    std::size_t left = c->out_.size() - c->sent_;
    if (left == 0) {
      c->out_.clear();
      c->sent_ = 0;
      if (c->halfClosed_) return 0;
      c->paused_ = true;
      return CURL_READFUNC_PAUSE;
    }
    std::size_t k = std::min(left, size * n);
    std::memcpy(buf, c->out_.data() + c->sent_, k);
    c->sent_ += k;
    c->progress_ = true;
    return k;
  }

  static std::size_t onWrite(char* data, std::size_t size, std::size_t n, void* self) {
    auto* c = static_cast<curlCall*>(self);
    std::size_t k = size * n;
    c->progress_ = true;
    if (c->reply_.size() < kMaxReply) c->reply_.append(data, std::min(k, kMaxReply));
    return k;
  }

  // Response headers and, after the body, the trailers.
  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self) {
    auto* c = static_cast<curlCall*>(self);
    std::size_t k = size * n;
    c->progress_ = true;
    std::string_view h(data, k);
    if (h.starts_with("HTTP/")) {
      c->httpVersion2_ = h.starts_with("HTTP/2");
      auto sp = h.find(' ');
      c->httpStatus_ =
          sp == std::string_view::npos ? 0 : std::atol(std::string(h.substr(sp + 1, 3)).c_str());
      return k;
    }
    auto colon = h.find(':');
    if (colon == std::string_view::npos) return k;
    std::string_view name = h.substr(0, colon), value = trim(h.substr(colon + 1));
    if (equalsLower(name, "grpc-status")) {
      c->grpcStatus_ = std::atol(std::string(value).c_str());
      c->haveStatus_ = true;
    } else if (equalsLower(name, "grpc-message")) {
      c->grpcMessage_ = percentDecode(value);
    } else if (equalsLower(name, "content-type")) {
      c->grpcContent_ = value.starts_with("application/grpc");
    }
    return k;
  }

  void resume() {
    if (paused_ && easy_) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
  }

  util::Error fail(std::string text) {
    ended_ = text;
    return util::Error(std::move(text));
  }

  // Ends the transfer where it stands; closing the connection with the
  // call still open cancels it at the collector.
  void abort() {
    if (added_) {
      curl_multi_remove_handle(multi_, easy_);
      added_ = false;
    }
  }

  // Runs the transfer until `until` holds, the transfer ends, the call is
  // cancelled, or nothing has moved for `bound`.
  template <class F>
  util::Error drive(F until, std::chrono::milliseconds bound, const char* what) {
    auto last = clock::now();
    for (;;) {
      if (cancelled_.load()) {
        abort();
        return fail(statusText(1, "context canceled"));
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) {
        abort();
        return fail(statusText(13, curl_multi_strerror(mc)));
      }
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
          done_ = true;
          result_ = m->data.result;
        }
      }
      if (done_) {
        abort();
        // The collector ended the call before it was finished: its status
        // (an error, or a stream cut off) is the operation's result.
        if (!halfClosed_) {
          util::Error st = status();
          return fail(st ? st.Text() : statusText(13, "call ended before the client finished"));
        }
        return {};
      }
      if (until()) return {};
      auto now = clock::now();
      if (progress_) {
        progress_ = false;
        last = now;
      }
      auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
      if (idle >= bound) {
        abort();
        util::Error e = util::Error::WithCause(
            std::string(what) + ": no progress in " + std::to_string(bound.count() / 1000) +
                " s; call cancelled",
            ErrStalled);
        ended_ = e.Text();
        return e;
      }
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>((bound - idle).count()), nullptr);
    }
  }

  // The call's result once the transfer has ended. A status the collector
  // sent wins: one that ends the call early (a status without a reply)
  // may reset the stream we were still sending on, which libcurl reports as
  // an error of its own.
  util::Error status() {
    if (haveStatus_ && httpStatus_ == 200) {
      if (grpcStatus_ != 0) return util::Error(statusText(grpcStatus_, grpcMessage_));
      if (result_ == CURLE_OK) return {};
    }
    if (result_ != CURLE_OK) {
      std::string why = errbuf_[0] ? errbuf_ : curl_easy_strerror(result_);
      return util::Error(statusText(14, why));
    }
    if (httpStatus_ != 200) {
      return util::Error(statusText(httpStatus_ == 0 ? 14 : 2,
                                    "unexpected HTTP status " + std::to_string(httpStatus_)));
    }
    if (!httpVersion2_ || !grpcContent_) {
      return util::Error(statusText(13, "the server did not answer with gRPC over HTTP/2"));
    }
    if (!haveStatus_) {
      return util::Error(statusText(13, "server closed the stream without sending trailers"));
    }
    return {};
  }

  const std::string url_;
  const bool tls_;
  // Both made with the call, so that Cancel finds the multi handle ready.
  CURLM* const multi_;
  CURL* const easy_;
  curl_slist* headers_ = nullptr;
  bool added_ = false;
  char errbuf_[CURL_ERROR_SIZE] = {};

  std::uint64_t timestamp_ = 0;
  std::string line_, pipe_;

  // The request body not yet taken by curl: out_ from sent_ on.
  std::string out_;
  std::size_t sent_ = 0;
  bool asked_ = false;   // the read callback ran (since the last clear)
  bool paused_ = false;  // it answered "nothing yet"
  bool halfClosed_ = false;
  bool progress_ = false;

  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  long httpStatus_ = 0;
  bool httpVersion2_ = false;
  bool grpcContent_ = false;
  bool haveStatus_ = false;
  long grpcStatus_ = 0;
  std::string grpcMessage_;
  std::string reply_;

  // Set once the call can go no further; later operations report it.
  std::string ended_;
  std::atomic<bool> cancelled_{false};
};

class curlConnection final : public Connection {
 public:
  curlConnection(std::string url, bool tls) : url_(std::move(url)), tls_(tls) {}
  std::unique_ptr<Call> NewCall() override { return std::make_unique<curlCall>(url_, tls_); }

 private:
  std::string url_;
  bool tls_;
};

class curlTransport final : public Transport {
 public:
  util::Expected<std::unique_ptr<Connection>> Dial(const std::string& target,
                                                   bool noTLS) override {
    static std::once_flag once;
    static CURLcode init = CURLE_OK;
    std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init != CURLE_OK) return util::Fail(std::string(curl_easy_strerror(init)));
    if (target.empty() || target.find_first_of("/?#@ ") != std::string::npos) {
      return util::Fail("invalid collector address \"" + target + "\"");
    }
    std::string url = (noTLS ? "http://" : "https://") + target + "/Halvet/SendLog";
    return std::unique_ptr<Connection>(std::make_unique<curlConnection>(url, !noTLS));
  }
};

}  // namespace

Transport& GrpcTransport() {
  static curlTransport t;
  return t;
}

}  // namespace halvet

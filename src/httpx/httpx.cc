#include "httpx/httpx.h"

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <mutex>

#include "httpx/truststore.h"
#include "util/limits.h"
#include "util/quote.h"

namespace httpx {

namespace {

// Must run before any other use of curl here. Both Start and NewRequest call it, so either may
// come first, from any thread.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// RFC 9110 token characters, the only ones a method may hold.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  // The unsigned type matters: isalnum is undefined for negative char values.
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string LibraryVersions() {
  const char* v = curl_version();
  return v ? v : "";
}

namespace {

// "Put", "Get": how a failed exchange names its method.
std::string MethodTitle(std::string_view method) {
  std::string out;
  for (std::size_t i = 0; i < method.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(method[i]);
    out.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
  }
  return out;
}

// Header names compare without regard to case, so "content-type" counts as "Content-Type". The
// length check keeps the indexing of name in range.
bool HasHeader(const Header& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return true;
  }
  return false;
}

// One exchange on its own curl handles. Not copyable or movable: curl keeps
// a pointer to it for its callbacks.
class CurlExchange final : public ResponseBody {
 public:
  CurlExchange() = default;
  CurlExchange(const CurlExchange&) = delete;
  CurlExchange& operator=(const CurlExchange&) = delete;
  ~CurlExchange() override { util::Ignore(Close()); }  // a release of handles: nothing to report

  util::Error Start(const Client& client, const Request& req);
  // Runs the transfer until the final response's headers are in (or it ends).
  util::Error AwaitHeaders() { return Drive(true); }

  // A transfer still under way has not failed: result_ means something only once done_ is set.
  bool Failed() const { return done_ && result_ != CURLE_OK; }
  bool HeadersDone() const { return headersDone_; }
  std::string FailureDetail() const;
  // Gives 0 when no response has arrived and after Close, which clears the handle.
  std::int64_t Status() const {
    long code = 0;
    if (easy_) curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  // Moves the fields out, so a second call does not return them again.
  Header TakeHeaders() { return std::move(received_); }

  util::Expected<std::string> ReadAll() override;
  util::Error Close() override;

 private:
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t OnData(char* data, std::size_t size, std::size_t n, void* self);
  util::Error Drive(bool untilHeaders);

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  // curl writes its message here during the transfer, so the buffer must live as long as the easy
  // handle. An empty string means no detail was given.
  char errbuf_[CURL_ERROR_SIZE] = {};
  // Body bytes collected so far. Some may arrive in the same step as the headers, before ReadAll
  // is called.
  std::string data_;
  Header received_;
  bool headersDone_ = false;
  bool done_ = false;
  bool tooLarge_ = false;
  std::size_t maxBody_ = kMaxBodyBytes;
  bool consumed_ = false;
  bool closed_ = false;
  CURLcode result_ = CURLE_OK;
};

// curl calls this once per header line, line ending included; the data is not NUL-terminated.
std::size_t CurlExchange::OnHeader(char* data, std::size_t size, std::size_t n, void* self) {
  auto* x = static_cast<CurlExchange*>(self);
  std::string_view line(data, size * n);
  // A status line opens a new block, so fields of an earlier one are dropped: after a 100 and then
  // a 200, only the fields of the 200 remain.
  if (line.starts_with("HTTP/")) {
    x->received_.clear();
  } else if (line == "\r\n" || line == "\n") {
    // End of one header block; interim (1xx) blocks are followed by another.
    long code = 0;
    curl_easy_getinfo(x->easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) x->headersDone_ = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
      value.remove_suffix(1);
    }
    x->received_.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // Any other count would make curl abort the transfer.
  return size * n;
}

std::size_t CurlExchange::OnData(char* data, std::size_t size, std::size_t n, void* self) {
  auto* x = static_cast<CurlExchange*>(self);
  std::size_t len = size * n;
  // A body of exactly the limit passes. With a limit of 10 and 8 bytes held, a chunk of 2 fits and
  // a chunk of 3 fails.
  if (x->data_.size() + len > x->maxBody_) {
    x->tooLarge_ = true;
    return 0;  // aborts the transfer
  }
  x->data_.append(data, len);
  return len;
}

// Sets up the handles and options; nothing is sent until Drive runs. On an early return, whatever
// was created is left for Close to free.
util::Error CurlExchange::Start(const Client& client, const Request& req) {
  GlobalInit();
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  if (!multi_ || !easy_) return util::Error("unable to set up an HTTP transfer");
  maxBody_ = client.MaxBodyBytes;

  curl_easy_setopt(easy_, CURLOPT_URL, req.URL.c_str());
  // Keeps curl from using signals for timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, client.MaxRedirects > 0 ? 1L : 0L);
  curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, static_cast<long>(client.MaxRedirects));
  // The path goes out exactly as built; curl would otherwise fold "/../".
  curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the URL's host name.
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system's CA certificates wherever the distribution keeps them, not
  // where libcurl was built to look.
  UseSystemTrustStore(easy_);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlExchange::OnHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlExchange::OnData);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  if (client.Timeout.count() > 0) {
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(client.Timeout.count()));
  }

  const Transport& t = client.Transport;
  if (!t.UseEnvironmentProxy) {
    // An empty proxy string overrides the environment variables; leaving the option unset would
    // let curl read them.
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
  }
  if (t.HTTP1Only) curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (t.Certificate) {
    // curl copies the blobs; they are set as one chain plus key.
    curl_blob cert{const_cast<char*>(t.Certificate->ChainPEM.data()), t.Certificate->ChainPEM.size(),
                   CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(t.Certificate->KeyPEM.data()), t.Certificate->KeyPEM.size(),
                  CURL_BLOB_COPY};
    curl_easy_setopt(easy_, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy_, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(easy_, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(easy_, CURLOPT_SSLKEY_BLOB, &key);
  }

  const std::string& m = req.Method;
  // POST, PUT and PATCH take this path even without a body, so that they carry a content length of
  // zero. A GET with a body takes it too.
  bool sendsBody = req.Body.has_value() || m == "POST" || m == "PUT" || m == "PATCH";
  if (sendsBody) {
    std::string_view body = req.Body ? std::string_view(*req.Body) : std::string_view();
    // The size must be set before COPYPOSTFIELDS, which copies that many bytes; otherwise curl
    // would stop at the first NUL.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (body.empty()) {
      // A non-null pointer is needed, or curl would ask its read callback for the data.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, "");
    } else {
      curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, body.data());
    }
    // The post options make this a POST; this replaces only the method's name in the request.
    if (m != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET") {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    // NOBODY also tells curl to expect no body. Setting just the name HEAD would leave it waiting
    // for one.
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // Only the caller's headers: drop curl's own Accept, Expect and form
  // Content-Type.
  for (const auto& [k, v] : req.Headers) {
    std::string line = k + ": " + v;
    headers_ = curl_slist_append(headers_, line.c_str());
  }
  // A name with a colon and no value tells curl to leave that header out.
  if (!HasHeader(req.Headers, "Accept")) headers_ = curl_slist_append(headers_, "Accept:");
  if (!HasHeader(req.Headers, "Expect")) headers_ = curl_slist_append(headers_, "Expect:");
  if (sendsBody && !HasHeader(req.Headers, "Content-Type")) {
    headers_ = curl_slist_append(headers_, "Content-Type:");
  }
  // curl keeps the pointer without copying the list, so the list is freed only in Close, after the
  // easy handle.
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);

  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
    return util::Error("unable to start an HTTP transfer");
  }
  return util::Error();
}

// Runs the transfer to its end, or only until headersDone_ if asked. An error here means that the
// multi interface failed or the body is closed; a failed transfer returns no error and is found in
// result_.
util::Error CurlExchange::Drive(bool untilHeaders) {
  if (closed_) return util::Error("http: read on closed response body");
  while (!done_ && !(untilHeaders && headersDone_)) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return util::Error(curl_multi_strerror(mc));
    int queued = 0;
    // The message is valid only until later curl calls, so the result is copied out at once.
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    // Checked again before waiting, or a finished transfer could sit in the poll for up to a
    // second.
    if (done_ || (untilHeaders && headersDone_)) break;
    // curl shortens the wait to its own next deadline (the time limit).
    mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) return util::Error(curl_multi_strerror(mc));
  }
  return util::Error();
}

std::string CurlExchange::FailureDetail() const {
  if (tooLarge_) return "reply body larger than " + std::to_string(maxBody_) + " bytes";
  std::string reason = errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(result_);
  if (result_ == CURLE_OPERATION_TIMEDOUT) return "time limit exceeded (" + reason + ")";
  if (result_ == CURLE_OUT_OF_MEMORY) return util::LimitText(ENOMEM) + " (" + reason + ")";
  // A resolver thread, a socket or a TLS context that could not be had is
  // reported as an unknown host or a failed connection: say what ran out.
  switch (result_) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_FAILED_INIT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      if (std::string limit = util::ExhaustedLimit(); !limit.empty()) {
        return limit + " (" + reason + ")";
      }
      // curl's resolver thread, which only a limit keeps from starting.
      if (reason.find("thread failed to start") != std::string::npos) {
        return util::LimitText(EAGAIN) + " (" + reason + ")";
      }
      break;
    default:
      break;
  }
  return reason;
}

// A transfer that broke off after its headers is reported here. Repeating the call then gives the
// same failure, while after a success it gives an empty string.
util::Expected<std::string> CurlExchange::ReadAll() {
  if (closed_) return util::Fail("http: read on closed response body");
  if (consumed_) return std::string();
  if (util::Error err = Drive(false)) return util::Fail(err);
  if (result_ != CURLE_OK) return util::Fail(FailureDetail());
  consumed_ = true;
  return std::move(data_);
}

// The easy handle leaves the multi handle before either is destroyed, as libcurl requires.
util::Error CurlExchange::Close() {
  if (closed_) return util::Error();
  closed_ = true;
  if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
  if (easy_) curl_easy_cleanup(easy_);
  if (multi_) curl_multi_cleanup(multi_);
  if (headers_) curl_slist_free_all(headers_);
  easy_ = nullptr;
  multi_ = nullptr;
  headers_ = nullptr;
  data_.clear();
  return util::Error();
}

}  // namespace

util::Expected<std::string> BytesBody::ReadAll() {
  if (closed_) return util::Fail("http: read on closed response body");
  return std::exchange(bytes_, std::string());
}

util::Error BytesBody::Close() {
  closed_ = true;
  return util::Error();
}

util::Expected<Request> NewRequest(std::string method, std::string url,
                                   std::optional<std::string> body) {
  if (!IsToken(method)) return util::Fail("invalid method " + util::Quote(method));
  GlobalInit();
  CURLU* u = curl_url();
  if (!u) return util::Fail("unable to parse a URL");
  // The parsed result is thrown away; only the verdict counts. With no flags set, a URL without a
  // scheme, such as "example.com/x", is refused.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return util::Fail("parse " + util::Quote(RedactURL(url)) + ": " + curl_url_strerror(rc));
  }
  return Request{std::move(method), std::move(url), std::move(body), {}};
}

util::Expected<Response> Client::Do(const Request& request) const {
  // Held by pointer, so that handing it over as the body leaves the object at the address curl
  // knows.
  auto exchange = std::make_unique<CurlExchange>();
  auto sendFailure = [&](const std::string& detail) {
    return util::Error(MethodTitle(request.Method) + " " + util::Quote(RedactURL(request.URL)) +
                       ": " + detail);
  };
  if (util::Error err = exchange->Start(*this, request)) return util::Fail(sendFailure(err.Text()));
  if (util::Error err = exchange->AwaitHeaders()) return util::Fail(sendFailure(err.Text()));
  // If the headers did arrive, the response is still returned and the failure surfaces in ReadAll.
  if (exchange->Failed() && !exchange->HeadersDone()) {
    return util::Fail(sendFailure(exchange->FailureDetail()));
  }
  Response resp;
  resp.StatusCode = exchange->Status();
  resp.Headers = exchange->TakeHeaders();
  resp.Body = std::move(exchange);
  return resp;
}

ParsedResponse ParseResponse(Response& response) {
  ParsedResponse out;
  out.StatusCode = response.StatusCode;
  if (!response.Body) return out;
  auto body = response.Body->ReadAll();
  // The body is read to its end: the read's error is the one that counts.
  util::Ignore(response.Body->Close());
  if (!body) {
    out.Err = body.error();
    return out;
  }
  out.Body = std::move(*body);
  return out;
}

std::string RedactURL(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

}  // namespace httpx

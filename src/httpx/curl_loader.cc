// libcurl, loaded on first use instead of at start-up.
//
// Linking libcurl pulls in some thirty shared libraries (TLS, Kerberos, LDAP,
// IDN, ...) whose loading and relocation cost tens of milliseconds on every
// start, including runs that never speak HTTP. The program calls libcurl only
// through the functions below, which open "libcurl.so.4" the first time one
// of them is called and forward to it. If the library cannot be loaded every
// call fails the way libcurl reports failure (a null handle or
// CURLE_FAILED_INIT), and the strerror functions name the reason.
//
// The log stream also needs one function of the libssl that libcurl links
// (see SSL_CTX_set_alpn_protos below); it is looked up in that same copy.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/ssl.h>

#include <cstdarg>
#include <string>

namespace {

struct Curl {
  std::string error;
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  CURLcode (*easy_pause)(CURL*, int);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, struct curl_waitfd[], unsigned int, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_wakeup)(CURLM*);
  const char* (*multi_strerror)(CURLMcode);
  struct curl_slist* (*slist_append)(struct curl_slist*, const char*);
  void (*slist_free_all)(struct curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  const char* (*url_strerror)(CURLUcode);
  char* (*version)();
  // From libssl, when libcurl brought it in; null otherwise.
  int (*ssl_ctx_set_alpn_protos)(SSL_CTX*, const unsigned char*, unsigned int);
  bool ok = false;
};

template <class F>
bool Resolve(void* lib, const char* name, F& fn, std::string& error) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  if (!fn && error.empty()) error = std::string("libcurl lacks ") + name;
  return fn != nullptr;
}

const Curl& Lib() {
  static const Curl curl = [] {
    Curl c{};
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      c.error = std::string("cannot load libcurl: ") + (why ? why : "unknown error");
      return c;
    }
    bool ok = Resolve(lib, "curl_global_init", c.global_init, c.error) &&
              Resolve(lib, "curl_easy_init", c.easy_init, c.error) &&
              Resolve(lib, "curl_easy_setopt", c.easy_setopt, c.error) &&
              Resolve(lib, "curl_easy_perform", c.easy_perform, c.error) &&
              Resolve(lib, "curl_easy_getinfo", c.easy_getinfo, c.error) &&
              Resolve(lib, "curl_easy_cleanup", c.easy_cleanup, c.error) &&
              Resolve(lib, "curl_easy_strerror", c.easy_strerror, c.error) &&
              Resolve(lib, "curl_easy_pause", c.easy_pause, c.error) &&
              Resolve(lib, "curl_multi_init", c.multi_init, c.error) &&
              Resolve(lib, "curl_multi_add_handle", c.multi_add_handle, c.error) &&
              Resolve(lib, "curl_multi_remove_handle", c.multi_remove_handle, c.error) &&
              Resolve(lib, "curl_multi_perform", c.multi_perform, c.error) &&
              Resolve(lib, "curl_multi_poll", c.multi_poll, c.error) &&
              Resolve(lib, "curl_multi_info_read", c.multi_info_read, c.error) &&
              Resolve(lib, "curl_multi_cleanup", c.multi_cleanup, c.error) &&
              Resolve(lib, "curl_multi_wakeup", c.multi_wakeup, c.error) &&
              Resolve(lib, "curl_multi_strerror", c.multi_strerror, c.error) &&
              Resolve(lib, "curl_slist_append", c.slist_append, c.error) &&
              Resolve(lib, "curl_slist_free_all", c.slist_free_all, c.error) &&
              Resolve(lib, "curl_url", c.url, c.error) &&
              Resolve(lib, "curl_url_cleanup", c.url_cleanup, c.error) &&
              Resolve(lib, "curl_url_set", c.url_set, c.error) &&
              Resolve(lib, "curl_url_strerror", c.url_strerror, c.error) &&
              Resolve(lib, "curl_version", c.version, c.error);
    c.ok = ok;
    if (void* ssl = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
      c.ssl_ctx_set_alpn_protos =
          reinterpret_cast<decltype(c.ssl_ctx_set_alpn_protos)>(dlsym(ssl, "SSL_CTX_set_alpn_protos"));
    }
    return c;
  }();
  return curl;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const Curl& c = Lib();
  return c.ok ? c.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const Curl& c = Lib();
  return c.ok ? c.easy_init() : nullptr;
}

// The option number tells the type of its one argument.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const Curl& c = Lib();
  if (!c.ok) return CURLE_FAILED_INIT;
  va_list ap;
  // The enum before the "..." is passed as the int it promotes to; libcurl's
  // own definition starts its list from it the same way.
  // NOLINTNEXTLINE(clang-diagnostic-varargs): signature fixed by curl.h
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = c.easy_setopt(handle, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_OFF_T && option >= CURLOPTTYPE_FUNCTIONPOINT) {
    rc = c.easy_setopt(handle, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB && option >= CURLOPTTYPE_OFF_T) {
    rc = c.easy_setopt(handle, option, va_arg(ap, curl_off_t));
  } else {
    rc = c.easy_setopt(handle, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* handle) {
  const Curl& c = Lib();
  return c.ok ? c.easy_perform(handle) : CURLE_FAILED_INIT;
}

// Every information item is returned through one pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const Curl& c = Lib();
  if (!c.ok) return CURLE_FAILED_INIT;
  va_list ap;
  // NOLINTNEXTLINE(clang-diagnostic-varargs): signature fixed by curl.h
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return c.easy_getinfo(handle, info, out);
}

void curl_easy_cleanup(CURL* handle) {
  const Curl& c = Lib();
  if (c.ok) c.easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  const Curl& c = Lib();
  return c.ok ? c.easy_strerror(code) : c.error.c_str();
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  const Curl& c = Lib();
  return c.ok ? c.easy_pause(handle, bitmask) : CURLE_FAILED_INIT;
}

CURLM* curl_multi_init() {
  const Curl& c = Lib();
  return c.ok ? c.multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  const Curl& c = Lib();
  return c.ok ? c.multi_add_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  const Curl& c = Lib();
  return c.ok ? c.multi_remove_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const Curl& c = Lib();
  return c.ok ? c.multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned int n, int timeout_ms,
                          int* ret) {
  const Curl& c = Lib();
  return c.ok ? c.multi_poll(multi, extra, n, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  const Curl& c = Lib();
  return c.ok ? c.multi_info_read(multi, left) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const Curl& c = Lib();
  return c.ok ? c.multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  const Curl& c = Lib();
  return c.ok ? c.multi_wakeup(multi) : CURLM_INTERNAL_ERROR;
}

const char* curl_multi_strerror(CURLMcode code) {
  const Curl& c = Lib();
  return c.ok ? c.multi_strerror(code) : c.error.c_str();
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* s) {
  const Curl& c = Lib();
  return c.ok ? c.slist_append(list, s) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  const Curl& c = Lib();
  if (c.ok) c.slist_free_all(list);
}

CURLU* curl_url() {
  const Curl& c = Lib();
  return c.ok ? c.url() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  const Curl& c = Lib();
  if (c.ok) c.url_cleanup(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  const Curl& c = Lib();
  return c.ok ? c.url_set(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  const Curl& c = Lib();
  return c.ok ? c.url_strerror(code) : c.error.c_str();
}

char* curl_version() {
  const Curl& c = Lib();
  return c.ok ? c.version() : const_cast<char*>(c.error.c_str());
}

// libcurl 7.x offers "http/1.1" besides "h2" whenever it offers ALPN; the
// log stream sets its own list through the TLS context. Returns non-zero on
// failure, as OpenSSL does.
int SSL_CTX_set_alpn_protos(SSL_CTX* ctx, const unsigned char* protos, unsigned int len) {
  const Curl& c = Lib();
  return c.ok && c.ssl_ctx_set_alpn_protos ? c.ssl_ctx_set_alpn_protos(ctx, protos, len) : 1;
}

}  // extern "C"

#include "checkconnectivity/prober.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "util/limits.h"
#include "util/syserr.h"
#include "util/url.h"

namespace checkconnectivity {

using Clock = std::chrono::steady_clock;

// Serves as a marker: errors that carry it as their cause answer true to Is(ErrLocal), which makes
// probeHosts stop without recording an outcome.
const util::Error ErrLocal("this host lacks the resources to probe");

// The outputs are written only on success. "[::1]:443" gives "::1" and "443"; "::1:443" is
// refused, because the part before its last colon still contains colons.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  std::string_view h, p;
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return false;
    }
    h = address.substr(1, close - 1);
    p = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = address.substr(0, colon);
    p = address.substr(colon + 1);
    if (h.find(':') != std::string_view::npos) return false;  // IPv6 needs brackets
  }
  if (p.empty() || h.find_first_of("[]") != std::string_view::npos) return false;
  host = h;
  port = p;
  return true;
}

namespace {

// Holds a copy of the chosen address, since the list from getaddrinfo is freed when resolve
// returns. The storage type has room for IPv4 and IPv6.
struct Resolved {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string text;  // "ip:port", for messages
};

// Shortens this thread's resolver waits so that the lookup ends by
// `deadline`: getaddrinfo has no time limit of its own (by default a silent
// name server costs 5 s per try, per server, per name in the search list).
// The settings live in the thread's own resolver state.
void fitResolverInto(Clock::time_point deadline) {
  if (res_init() != 0) return;
  int names = 1;
  for (int k = 0; k < MAXDNSRCH && _res.dnsrch[k] != nullptr; ++k) ++names;
  int servers = _res.nscount > 0 ? _res.nscount : 1;
  auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count();
  long perTry = left / (static_cast<long>(names) * servers);
  _res.retrans = static_cast<int>(perTry < 1 ? 1 : perTry);
  _res.retry = 1;
}

// The errors that say this host lacks resources, not that a peer is away.
bool isLocal(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == ENOMEM || errnum == ENOBUFS ||
         errnum == EAGAIN;
}

util::Error localFailure(std::string text) { return util::Error::WithCause(std::move(text), ErrLocal); }

util::Expected<Resolved> resolve(const std::string& host, const std::string& port,
                                 Clock::time_point deadline) {
  int rc = 0, sysErr = 0;
  addrinfo* found = nullptr;
  // A thread of its own for the resolver settings above. It is joined here:
  // none outlives the probe (they would race with later setenv calls).
  auto resolver = util::StartThread("the resolver", [&] {
    fitResolverInto(deadline);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    errno = 0;
    rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    sysErr = errno;
  });
  if (!resolver) return util::Fail(localFailure("lookup " + host + ": " + resolver.error().Text()));
  resolver->join();
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> res(found, freeaddrinfo);
  if (rc != 0) {
    // A name service that could not open its files or sockets reports the
    // name as unknown; errno tells.
    if (rc == EAI_MEMORY) return util::Fail(localFailure("lookup " + host + ": " + util::LimitText(ENOMEM)));
    if (sysErr == EMFILE || sysErr == ENFILE || sysErr == ENOMEM ||
        (rc == EAI_SYSTEM && isLocal(sysErr))) {
      return util::Fail(localFailure("lookup " + host + ": " + util::LimitText(sysErr)));
    }
    // A resolver that could not get a socket or memory may answer "try
    // again" or "unknown name" without errno saying why.
    if (std::string limit = util::ExhaustedLimit(); !limit.empty()) {
      return util::Fail(localFailure("lookup " + host + ": " + limit));
    }
    if (Clock::now() >= deadline) return util::Fail("lookup " + host + ": i/o timeout");
    std::string why = rc == EAI_SYSTEM ? util::ErrnoText(sysErr) : std::string(gai_strerror(rc));
    return util::Fail("lookup " + host + ": " + why);
  }
  if (Clock::now() >= deadline) return util::Fail("lookup " + host + ": i/o timeout");
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = res.get(); ai && !pick; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) pick = ai;
  }
  for (const addrinfo* ai = res.get(); ai && !pick; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET6) pick = ai;
  }
  if (!pick || pick->ai_addrlen > sizeof(sockaddr_storage)) {
    return util::Fail("lookup " + host + ": no suitable address found");
  }
  Resolved out;
  std::memcpy(&out.addr, pick->ai_addr, pick->ai_addrlen);
  out.len = pick->ai_addrlen;
  char ip[INET6_ADDRSTRLEN] = "?";
  if (pick->ai_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr, ip, sizeof ip);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr, ip,
              sizeof ip);
  }
  out.text = util::JoinHostPort(ip, port);
  return out;
}

}  // namespace

// Answers any remaining promises so that their waiters get an error value. Run must have returned
// by now, because it uses epollFd_ outside the lock; in probeHosts the loop thread's copy of the
// shared_ptr sees to that.
Prober::~Prober() {
  std::lock_guard lock(mu_);
  for (auto& [fd, p] : pending_) p.outcome.set_value(util::Error("prober destroyed"));
  pending_.clear();
  if (epollFd_ >= 0) ::close(epollFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  epollFd_ = wakeFd_ = -1;
}

// Takes mu_ itself, so it must not be called with the lock held. Outside the Running state it does
// nothing, as the eventfd may not exist.
void Prober::wake() {
  std::lock_guard lock(mu_);
  if (state_ != State::Running) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

// The caller holds mu_. Erasing the entry means a promise is set once at most: a second call for
// the same socket finds nothing. The socket leaves epoll before the promise is set, because Probe
// may close it as soon as it has the answer.
void Prober::finishLocked(int fd, util::Error outcome) {
  auto it = pending_.find(fd);
  if (it == pending_.end()) return;
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  it->second.outcome.set_value(std::move(outcome));
  pending_.erase(it);
}

void Prober::Stop() {
  // The flag before the wake-up: a loop between its check and epoll_wait
  // still finds the eventfd readable.
  stopRequested_.store(true);
  // If the loop is not up yet, nothing is written here; Run then sees the flag at its first check
  // and goes straight to Stopped.
  wake();
}

util::Error Prober::Run() {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Starting) return util::Error("prober loop already ran");
    util::Error err;
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    int wf = ep < 0 ? -1 : ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    auto failed = [](const char* call, int errnum) {
      return isLocal(errnum) ? localFailure(std::string(call) + ": " + util::LimitText(errnum))
                             : util::SysError(call, errnum);
    };
    if (ep < 0) {
      err = failed("epoll_create1", errno);
    } else if (wf < 0) {
      err = failed("eventfd", errno);
    } else {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = wf;
      if (::epoll_ctl(ep, EPOLL_CTL_ADD, wf, &ev) != 0) err = util::SysError("epoll_ctl", errno);
    }
    if (err) {
      if (ep >= 0) ::close(ep);
      if (wf >= 0) ::close(wf);
      state_ = State::Failed;
      startError_ = err;
      readyCv_.notify_all();
      return err;
    }
    epollFd_ = ep;
    wakeFd_ = wf;
    state_ = State::Running;
  }
  readyCv_.notify_all();

  util::Error fatal;
  {
    epoll_event events[16];
    while (!stopRequested_.load()) {
      // At most one second per wait, less when a handshake's budget ends sooner.
      int timeoutMs = 1000;
      {
        std::lock_guard lock(mu_);
        auto now = Clock::now();
        for (const auto& [fd, p] : pending_) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
          if (left < timeoutMs) timeoutMs = left < 0 ? 0 : static_cast<int>(left);
        }
      }
      int n = ::epoll_wait(epollFd_, events, 16, timeoutMs);
      if (n < 0) {
        if (errno == EINTR) continue;
        fatal = util::SysError("epoll_wait", errno);
        break;
      }
      std::lock_guard lock(mu_);
      for (int k = 0; k < n; ++k) {
        int fd = events[k].data.fd;
        if (fd == wakeFd_) {
          uint64_t count;
          [[maybe_unused]] ssize_t r = ::read(wakeFd_, &count, sizeof count);
          continue;
        }
        auto it = pending_.find(fd);
        if (it == pending_.end()) continue;
        int soErr = 0;
        socklen_t len = sizeof soErr;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
        finishLocked(fd, soErr ? util::SysError("dial tcp " + it->second.address + ": connect", soErr)
                               : util::Error());
      }
      auto now = Clock::now();
      for (auto it = pending_.begin(); it != pending_.end();) {
        auto next = std::next(it);
        if (it->second.deadline <= now) {
          finishLocked(it->first, util::Error("dial tcp " + it->second.address + ": i/o timeout"));
        }
        it = next;
      }
    }
  }

  std::lock_guard lock(mu_);
  state_ = State::Stopped;
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto next = std::next(it);
    finishLocked(it->first, util::Error("dial tcp " + it->second.address + ": prober stopped"));
    it = next;
  }
  return fatal;
}

// Blocks until Run has left the Starting state, so Run must be called on another thread or this
// never returns.
util::Error Prober::WaitReady() {
  std::unique_lock lock(mu_);
  readyCv_.wait(lock, [this] { return state_ != State::Starting; });
  if (state_ == State::Failed) return startError_;
  if (state_ == State::Stopped) return util::Error("prober loop has stopped");
  return util::Error();
}

util::Error Prober::Probe(std::string_view address, std::chrono::milliseconds budget) {
  const auto deadline = Clock::now() + budget;
  std::string host, port;
  if (!SplitHostPort(address, host, port)) {
    return util::Error("dial tcp " + std::string(address) + ": invalid address");
  }
  auto target = resolve(host, port, deadline);
  if (!target) return target.error();

  const std::string what = "dial tcp " + target->text;
  int fd = ::socket(target->addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    if (isLocal(err)) return localFailure(what + ": socket: " + util::LimitText(err));
    return util::SysError(what + ": socket", err);
  }
  // Zero linger: closing resets the connection, leaving no TIME_WAIT behind
  // and no half-open connection at the peer.
  linger noLinger{1, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger) != 0) {
    int err = errno;
    ::close(fd);
    return util::SysError(what + ": setsockopt", err);
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target->addr), target->len) == 0) {
    ::close(fd);
    return util::Error();
  }
  if (errno != EINPROGRESS) {
    int err = errno;
    ::close(fd);
    return util::SysError(what + ": connect", err);
  }

  std::future<util::Error> outcome;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Running) {
      ::close(fd);
      return util::Error(what + ": prober not running");
    }
    Pending p{deadline, target->text, {}};
    outcome = p.outcome.get_future();
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLONESHOT;
    ev.data.fd = fd;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      int err = errno;
      ::close(fd);
      return util::SysError(what + ": epoll_ctl", err);
    }
    pending_.emplace(fd, std::move(p));
  }
  // The loop may be sleeping with a longer timeout than this budget.
  wake();

  // The loop answers by the deadline; the margin only guards against a loop
  // that no longer runs.
  util::Error result;
  if (outcome.wait_until(deadline + std::chrono::seconds(2)) == std::future_status::ready) {
    result = outcome.get();
  } else {
    std::lock_guard lock(mu_);
    finishLocked(fd, util::Error());
    result = util::Error(what + ": i/o timeout");
  }
  ::close(fd);
  return result;
}

}  // namespace checkconnectivity

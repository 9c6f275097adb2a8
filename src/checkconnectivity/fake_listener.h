// Loopback TCP listeners for the prober tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace checkconnectivity::testutil {

class Listener {
 public:
  // Listens on ip:port (port 0 picks one); Ok() tells whether it worked.
  Listener(const std::string& ip, uint16_t port, int backlog) {
    bool v6 = ip.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
          ::listen(fd_, backlog) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    if (ok_) {
      port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    ip_ = ip;
    v6_ = v6;
  }
  ~Listener() {
    for (int c : clients_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool Ok() const { return ok_; }
  uint16_t Port() const { return port_; }

  // One queued connection, or -1 when none arrives within `wait`.
  int AcceptOne(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

  // Fills the accept queue with connections that are never accepted, so that
  // the kernel drops further handshakes: a host that does not answer.
  void FillBacklog() {
    for (int k = 0; k < 64; ++k) {
      int c = ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      clients_.push_back(c);
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
      if (::connect(c, reinterpret_cast<sockaddr*>(&ss), len) == 0) continue;
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) return;  // this handshake is going unanswered
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool v6_ = false;
  uint16_t port_ = 0;
  std::string ip_;
  std::vector<int> clients_;
};

// A port on `ip` with nothing listening (bound once, then released).
inline uint16_t ClosedPort(const std::string& ip) {
  Listener l(ip, 0, 1);
  return l.Ok() ? l.Port() : 0;
}

}  // namespace checkconnectivity::testutil

#include "sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace velquora::standin {

using base::Errorf;
using base::Fail;

namespace {

std::atomic<bool> g_loopback_only{true};

base::Error ErrnoError(std::string_view what, int err) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(err)))
      .WithPayload(base::SysError{err, false});
}

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Remaining milliseconds for poll(), -1 for none.
int PollTimeout(const IoCtl& ctl) {
  if (!ctl.deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctl.deadline - SteadyClock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
}

std::string SockaddrToString(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(a->sin6_port));
  }
  return "";
}

bool IsLoopbackSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    return IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
  }
  return false;
}

}  // namespace

Waker::Waker() { fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

Waker::~Waker() {
  if (fd_ >= 0) close(fd_);
}

void Waker::Wake() {
  if (woken_.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] auto n = write(fd_, &one, sizeof one);
}

const base::Error& IoTimeout() {
  static const base::Error e = base::Error::Sentinel("i/o timeout");
  return e;
}

void Socket::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

void Socket::ShutdownWrite() const {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

base::Status WaitFd(int fd, short events, const IoCtl& ctl) {
  for (;;) {
    if (ctl.waker && ctl.waker->Woken()) return Fail(base::Canceled());
    pollfd fds[2] = {{fd, events, 0}, {ctl.waker ? ctl.waker->fd() : -1, POLLIN, 0}};
    int timeout = PollTimeout(ctl);
    if (ctl.deadline && timeout == 0 && SteadyClock::now() >= *ctl.deadline) return Fail(IoTimeout());
    int n = poll(fds, ctl.waker ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("poll", errno));
    }
    if (ctl.waker && (fds[1].revents & POLLIN)) return Fail(base::Canceled());
    if (fds[0].revents != 0) return base::Ok();
    if (ctl.deadline && SteadyClock::now() >= *ctl.deadline) return Fail(IoTimeout());
  }
}

base::Result<size_t> ReadSome(const Socket& s, char* buf, size_t n, const IoCtl& ctl) {
  for (;;) {
    ssize_t got = recv(s.fd(), buf, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError("read", errno));
    if (auto st = WaitFd(s.fd(), POLLIN, ctl); !st) return Fail(st.error());
  }
}

base::Status ReadFull(const Socket& s, char* buf, size_t n, const IoCtl& ctl) {
  size_t done = 0;
  while (done < n) {
    auto got = ReadSome(s, buf + done, n - done, ctl);
    if (!got) return Fail(got.error());
    if (*got == 0) return Fail(base::Error("unexpected EOF"));
    done += *got;
  }
  return base::Ok();
}

base::Status WriteAll(const Socket& s, std::string_view data, const IoCtl& ctl) {
  while (!data.empty()) {
    ssize_t put = send(s.fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (put >= 0) {
      data.remove_prefix(static_cast<size_t>(put));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError("write", errno));
    if (auto st = WaitFd(s.fd(), POLLOUT, ctl); !st) return st;
  }
  return base::Ok();
}

base::Result<std::string> ReadHeaderBlock(const Socket& s, size_t limit, const IoCtl& ctl) {
  std::string out;
  char c;
  while (!out.ends_with("\r\n\r\n")) {
    if (out.size() >= limit) return Fail(base::Error("header block too large"));
    auto got = ReadSome(s, &c, 1, ctl);
    if (!got) return Fail(got.error());
    if (*got == 0) return Fail(base::Error("unexpected EOF"));
    out.push_back(c);
  }
  return out;
}

base::Result<std::pair<std::string, int>> SplitHostPort(std::string_view hp) {
  std::string host;
  std::string_view port;
  if (hp.starts_with("[")) {
    auto close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':')
      return Fail(Errorf("address {}: missing port", hp));
    host = std::string(hp.substr(1, close - 1));
    port = hp.substr(close + 2);
  } else {
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return Fail(Errorf("address {}: missing port", hp));
    host = std::string(hp.substr(0, colon));
    if (host.find(':') != std::string::npos) return Fail(Errorf("address {}: too many colons", hp));
    port = hp.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return Fail(Errorf("address {}: invalid port", hp));
  int p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Fail(Errorf("address {}: invalid port", hp));
    p = p * 10 + (c - '0');
  }
  if (p > 65535) return Fail(Errorf("address {}: invalid port", hp));
  return std::pair{host, p};
}

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool IsIpLiteral(const std::string& host) {
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr a4;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

base::Result<Socket> Listen(const std::string& host_in, int port) {
  std::string host = host_in == "*" ? "" : host_in;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  if (!host.empty() && host != "localhost") hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(port);
  if (host.empty()) host = "0.0.0.0";
  int rc = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res);
  if (rc != 0) return Fail(Errorf("listen tcp {}: {}", JoinHostPort(host, port), gai_strerror(rc)));
  int last_err = EADDRNOTAVAIL;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    Socket s(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!s.valid()) {
      last_err = errno;
      continue;
    }
    int one = 1;
    setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(s.fd(), ai->ai_addr, ai->ai_addrlen) != 0 || listen(s.fd(), 1024) != 0) {
      last_err = errno;
      continue;
    }
    SetNonBlocking(s.fd());
    freeaddrinfo(res);
    return s;
  }
  freeaddrinfo(res);
  return Fail(ErrnoError(fmt::format("listen tcp {}: bind", JoinHostPort(host, port)), last_err));
}

base::Result<Socket> Accept(const Socket& listener, const IoCtl& ctl) {
  for (;;) {
    int fd = accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return Socket(fd);
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError("accept", errno));
    if (auto st = WaitFd(listener.fd(), POLLIN, ctl); !st) return Fail(st.error());
  }
}

int LocalPort(const Socket& s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(s.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

std::string LocalAddress(const Socket& s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(s.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrToString(ss);
}

std::string PeerAddress(const Socket& s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(s.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrToString(ss);
}

void SetLoopbackOnly(bool on) { g_loopback_only = on; }
bool LoopbackOnly() { return g_loopback_only; }

base::Result<Socket> DialTcp(const std::string& host, int port, const IoCtl& ctl) {
  std::string target = JoinHostPort(host, port);
  if (port <= 0 || port > 65535) return Fail(Errorf("dial tcp {}: invalid port", target));
  if (LoopbackOnly() && !IsLoopbackHost(host)) {
    // Keeps a stray public name or address in a test profile from leaving
    // the machine; name lookups would already be traffic.
    return Fail(Errorf("dial tcp {}: destination is not a loopback address", target));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  if (host == "localhost" || IsIpLiteral(host)) hints.ai_flags |= AI_NUMERICHOST;
  std::string lookup = host == "localhost" ? "127.0.0.1" : host;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(port);
  int rc = getaddrinfo(lookup.c_str(), port_text.c_str(), &hints, &res);
  if (rc != 0) return Fail(Errorf("dial tcp {}: lookup {}: {}", target, host, gai_strerror(rc)));
  std::vector<addrinfo> addrs;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) addrs.push_back(*ai);
  base::Error last = Errorf("dial tcp {}: no address", target);
  for (auto& ai : addrs) {
    if (LoopbackOnly() && !IsLoopbackSockaddr(ai.ai_addr)) continue;
    Socket s(socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.valid()) {
      last = ErrnoError(fmt::format("dial tcp {}: socket", target), errno);
      continue;
    }
    int one = 1;
    setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(s.fd(), ai.ai_addr, ai.ai_addrlen) == 0) {
      freeaddrinfo(res);
      return s;
    }
    if (errno != EINPROGRESS) {
      last = ErrnoError(fmt::format("dial tcp {}: connect", target), errno);
      continue;
    }
    if (auto st = WaitFd(s.fd(), POLLOUT, ctl); !st) {
      freeaddrinfo(res);
      if (base::Is(st.error(), IoTimeout())) return Fail(Errorf("dial tcp {}: {}", target, st.error()));
      return Fail(st.error());
    }
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) {
      freeaddrinfo(res);
      return s;
    }
    last = ErrnoError(fmt::format("dial tcp {}: connect", target), err);
  }
  freeaddrinfo(res);
  return Fail(last);
}

}  // namespace velquora::standin

// Sockets for the stand-in core: non-blocking TCP with waits that a Waker can
// interrupt and a deadline can end.
//
// Every blocking step of a connection (handshake, dial, relay) polls its
// socket together with the connection's Waker, so closing a connection from
// the controller or at shutdown never waits on the network. Nothing here
// keeps global state.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace velquora::standin {

using SteadyClock = std::chrono::steady_clock;

// Wakes every wait that was handed this Waker, now and later.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void Wake();
  bool Woken() const { return woken_.load(); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> woken_{false};
};

// What ends a wait besides readiness: a Waker and/or a deadline.
struct IoCtl {
  const Waker* waker = nullptr;
  std::optional<SteadyClock::time_point> deadline;

  static IoCtl For(const Waker* w, std::chrono::milliseconds limit) {
    return IoCtl{w, SteadyClock::now() + limit};
  }
};

// "i/o timeout": a deadline passed while waiting.
const base::Error& IoTimeout();

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { Close(); }
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close();
  // Half-close: no more writes from this side.
  void ShutdownWrite() const;

 private:
  int fd_ = -1;
};

// Waits until fd is ready for `events` (poll flags). Fails with IoTimeout()
// or base::Canceled().
base::Status WaitFd(int fd, short events, const IoCtl& ctl);

// Reads what is available (at least one byte, or 0 at end of stream).
base::Result<size_t> ReadSome(const Socket& s, char* buf, size_t n, const IoCtl& ctl);
base::Status ReadFull(const Socket& s, char* buf, size_t n, const IoCtl& ctl);
base::Status WriteAll(const Socket& s, std::string_view data, const IoCtl& ctl);
// Reads up to and including "\r\n\r\n" one byte at a time, so nothing that
// follows the header block is consumed. Fails past `limit` bytes.
base::Result<std::string> ReadHeaderBlock(const Socket& s, size_t limit, const IoCtl& ctl);

// Host and port of "host:port", "[v6]:port" or ":port" (host empty).
base::Result<std::pair<std::string, int>> SplitHostPort(std::string_view hostport);
std::string JoinHostPort(const std::string& host, int port);
bool IsIpLiteral(const std::string& host);
bool IsLoopbackHost(const std::string& host);

// A non-blocking listener on host:port (port 0 picks one). An empty host or
// "*" means every interface.
base::Result<Socket> Listen(const std::string& host, int port);
base::Result<Socket> Accept(const Socket& listener, const IoCtl& ctl);
int LocalPort(const Socket& s);
std::string LocalAddress(const Socket& s);  // "ip:port"
std::string PeerAddress(const Socket& s);   // "ip:port"

// When set, direct dials and name lookups are limited to loopback
// destinations (the default; see README).
void SetLoopbackOnly(bool on);
bool LoopbackOnly();

// A TCP connection to host:port. Names are resolved here, direct traffic
// only; see SetLoopbackOnly.
base::Result<Socket> DialTcp(const std::string& host, int port, const IoCtl& ctl);

}  // namespace velquora::standin

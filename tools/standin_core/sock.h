// Sockets for the stand-in core: TCP streams of the platform layer with waits
// that a Waker can interrupt and a deadline can end.
//
// Every blocking step of a connection (handshake, dial, relay) runs under the
// connection's Waker, so closing a connection from the controller or at
// shutdown never waits on the network (on Windows the platform layer notices
// within its 50 ms slice). Nothing here keeps global state but the loopback
// guard.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/tcp.h"

namespace velquora::standin {

using SteadyClock = std::chrono::steady_clock;

// Wakes every wait that was handed this Waker, now and later.
class Waker {
 public:
  Waker() : ctx_(base::Context::WithCancel(base::Context::Background())) {}
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void Wake() { ctx_->Cancel(); }
  bool Woken() const { return ctx_->Done(); }
  // Waits until woken (true) or until `deadline` passes (false).
  bool SleepUntil(SteadyClock::time_point deadline) const;
  const base::ContextPtr& context() const { return ctx_; }

 private:
  base::ContextPtr ctx_;
};

// What ends a wait besides readiness: a Waker and/or a deadline.
class IOCtl {
 public:
  IOCtl(const Waker* waker = nullptr, std::optional<SteadyClock::time_point> deadline = std::nullopt);
  static IOCtl For(const Waker* w, std::chrono::milliseconds limit) { return IOCtl(w, SteadyClock::now() + limit); }
  const base::Context& ctx() const { return *ctx_; }

 private:
  base::ContextPtr ctx_;
};

// "i/o timeout": a deadline passed while waiting.
const base::Error& IOTimeout();

// A connected stream; closes when destroyed.
class Socket {
 public:
  Socket() = default;
  explicit Socket(std::unique_ptr<platform::TcpConn> conn) : conn_(std::move(conn)) {}

  bool valid() const { return conn_ != nullptr; }
  void Close() { conn_.reset(); }
  // Half-close: no more writes from this side.
  void ShutdownWrite() const {
    if (conn_) conn_->CloseWrite();
  }
  platform::TcpConn& conn() const { return *conn_; }

 private:
  std::unique_ptr<platform::TcpConn> conn_;
};

// A listening socket; closes when destroyed.
class Listener {
 public:
  Listener() = default;
  explicit Listener(std::unique_ptr<platform::TcpListener> l) : l_(std::move(l)) {}

  bool valid() const { return l_ != nullptr; }
  void Close() { l_.reset(); }
  platform::TcpListener& get() const { return *l_; }

 private:
  std::unique_ptr<platform::TcpListener> l_;
};

// Reads what is available (at least one byte, or 0 at end of stream). Waits
// fail with IOTimeout() or base::Canceled().
base::Result<size_t> ReadSome(const Socket& s, char* buf, size_t n, const IOCtl& ctl);
base::Status ReadFull(const Socket& s, char* buf, size_t n, const IOCtl& ctl);
base::Status WriteAll(const Socket& s, std::string_view data, const IOCtl& ctl);
// Reads up to and including "\r\n\r\n" one byte at a time, so nothing that
// follows the header block is consumed. Fails past `limit` bytes.
base::Result<std::string> ReadHeaderBlock(const Socket& s, size_t limit, const IOCtl& ctl);

// Host and port of "host:port", "[v6]:port" or ":port" (host empty).
base::Result<std::pair<std::string, int>> SplitHostPort(std::string_view hostport);
std::string JoinHostPort(const std::string& host, int port);
bool IsIPLiteral(const std::string& host);
bool IsLoopbackHost(const std::string& host);

// A listener on host:port (port 0 picks one). The host is an IP literal or
// "localhost"; empty or "*" means every interface.
base::Result<Listener> Listen(const std::string& host, int port);
base::Result<Socket> Accept(const Listener& listener, const IOCtl& ctl);
int LocalPort(const Listener& l);
std::string LocalAddress(const Listener& l);  // "ip:port"
std::string PeerAddress(const Socket& s);     // "ip:port"

// When set, direct dials and name lookups are limited to loopback
// destinations (the default; see README).
void SetLoopbackOnly(bool on);
bool LoopbackOnly();

// A TCP connection to host:port. Names are resolved here, direct traffic
// only; see SetLoopbackOnly.
base::Result<Socket> DialTCP(const std::string& host, int port, const IOCtl& ctl);

// The addresses a name resolves to, as IP literals (resolve.cpp). Blocking;
// only reached when the loopback guard is lifted.
base::Result<std::vector<std::string>> ResolveHost(const std::string& host);

}  // namespace velquora::standin

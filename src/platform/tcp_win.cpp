// Winsock: non-blocking sockets waited on with select() in short slices, so a
// canceled or expired context is noticed within kSlice. (WSAEventSelect
// would wake at once, but allows one event per socket and loses wake-ups when
// a reader and a writer wait together; 50 ms is well below what any caller
// of a cancellation can notice.)
#include "platform/tcp.h"

#include <winsock2.h>
#include <ws2tcpip.h>


#include "platform/sock_addr.h"
#include "platform/sys_error.h"

namespace velquora::platform {
namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Status;

// In microseconds for timeval's tv_usec: 50,000 is 50 ms, about the longest a wait goes without
// looking at the context.
constexpr long kSliceMicros = 50'000;

void EnsureWinsock() {
  // A function-local static is initialised once, even with several threads arriving together, so
  // WSAStartup runs a single time. DialTCP and ListenTCP come here first because sockets cannot be
  // created before it.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

// Takes the code as a parameter, so callers read WSAGetLastError before another call can replace
// it.
Error WsaError(int code, std::string_view op, std::string_view what) {
  return SysErrorFromCode(code, std::string(op) + " tcp", what);
}

// Accept waits with Read, since a pending connection makes a listening socket readable. Connect
// watches the write set for success and the except set for failure.
enum class Want { Read, Write, Connect };

// Waits until the socket is ready for `want` or the context is done.
Status WaitReady(const base::Context& ctx, SOCKET s, Want want) {
  while (true) {
    if (auto err = ctx.Err()) return Fail(*err);
    // Rebuilt each round because select overwrites the sets with its result.
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    if (want == Want::Read) FD_SET(s, &rd);
    if (want != Want::Read) FD_SET(s, &wr);
    if (want == Want::Connect) FD_SET(s, &ex);  // a failed connect shows here
    timeval tv{0, kSliceMicros};
    // Winsock ignores the first argument. A result of 0 means the slice ran out, and the loop
    // returns to the context check.
    int n = select(0, &rd, &wr, &ex, &tv);
    if (n == SOCKET_ERROR) return Fail(WsaError(WSAGetLastError(), "等待", ""));
    if (n > 0) return base::Ok();
  }
}

SOCKET NewSocket(int family) {
  // Keeps child processes from inheriting the socket, which could hold the connection open after
  // it is closed here.
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return s;
  u_long nonblocking = 1;
  // The loops below depend on WSAEWOULDBLOCK; a blocking socket would sit in recv or accept, where
  // the context cannot end it.
  ioctlsocket(s, FIONBIO, &nonblocking);
  return s;
}

class WinConn : public TCPConn {
 public:
  // Reads the addresses up front, because Close discards the socket while later error texts still
  // name them. TCP_NODELAY sends small writes without holding them back to be merged.
  explicit WinConn(SOCKET s) : s_(s), local_(LocalAddressOf(s)), remote_(RemoteAddressOf(s)) {
    BOOL one = TRUE;
    setsockopt(s_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  }
  ~WinConn() override { Close(); }

  Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
    if (s_ == INVALID_SOCKET)
      return Fail(Errorf("读取 tcp {}->{}: 连接已关闭", local_, remote_));
    // recv takes an int length, so a larger request is capped at 1 GiB; a short read is allowed
    // and ReadFull simply asks again.
    int want = n > 1 << 30 ? 1 << 30 : static_cast<int>(n);
    while (true) {
      int got = recv(s_, buf, want, 0);
      if (got >= 0) return static_cast<size_t>(got);
      int code = WSAGetLastError();
      if (code != WSAEWOULDBLOCK) return Fail(WsaError(code, "读取", local_ + "->" + remote_));
      if (auto st = WaitReady(ctx, s_, Want::Read); !st)
        return Fail(Errorf("读取 tcp {}->{}: {}", local_, remote_, st.error()));
    }
  }

  Status Write(const base::Context& ctx, std::string_view data) override {
    if (s_ == INVALID_SOCKET)
      return Fail(Errorf("写入 tcp {}->{}: 连接已关闭", local_, remote_));
    while (!data.empty()) {
      // At most 1 MiB per send: 2.5 MiB takes at least three calls, and more when send accepts
      // less than the chunk.
      int chunk = data.size() > 1 << 20 ? 1 << 20 : static_cast<int>(data.size());
      int sent = send(s_, data.data(), chunk, 0);
      if (sent >= 0) {
        data.remove_prefix(static_cast<size_t>(sent));
        continue;
      }
      int code = WSAGetLastError();
      if (code != WSAEWOULDBLOCK) return Fail(WsaError(code, "写入", local_ + "->" + remote_));
      if (auto st = WaitReady(ctx, s_, Want::Write); !st)
        return Fail(Errorf("写入 tcp {}->{}: {}", local_, remote_, st.error()));
    }
    return base::Ok();
  }

  void Close() override {
    if (s_ != INVALID_SOCKET) {
      closesocket(s_);
      s_ = INVALID_SOCKET;
    }
  }
  void CloseWrite() override {
    if (s_ != INVALID_SOCKET) shutdown(s_, SD_SEND);
  }
  std::string LocalAddress() const override { return local_; }
  std::string RemoteAddress() const override { return remote_; }

 private:
  SOCKET s_;
  std::string local_, remote_;
};

class WinListener : public TCPListener {
 public:
  explicit WinListener(SOCKET s) : s_(s), address_(LocalAddressOf(s)), port_(LocalPortOf(s)) {}
  ~WinListener() override { closesocket(s_); }

  Result<std::unique_ptr<TCPConn>> Accept(const base::Context& ctx) override {
    while (true) {
      SOCKET c = accept(s_, nullptr, nullptr);
      if (c != INVALID_SOCKET) {
        u_long nonblocking = 1;
        // An accepted socket needs the same non-blocking mode that WinConn's loops count on.
        ioctlsocket(c, FIONBIO, &nonblocking);
        return std::unique_ptr<TCPConn>(std::make_unique<WinConn>(c));
      }
      int code = WSAGetLastError();
      // The peer dropped the connection before it was accepted; the listener goes on with the
      // next.
      if (code == WSAECONNRESET) continue;
      if (code != WSAEWOULDBLOCK) return Fail(WsaError(code, "接受", address_));
      if (auto st = WaitReady(ctx, s_, Want::Read); !st)
        return Fail(Errorf("接受 tcp 连接 {}: {}", address_, st.error()));
    }
  }
  int Port() const override { return port_; }
  std::string Address() const override { return address_; }

 private:
  SOCKET s_;
  std::string address_;
  int port_ = 0;
};

}  // namespace

Result<std::unique_ptr<TCPConn>> DialTCP(const base::Context& ctx, std::string_view address) {
  EnsureWinsock();
  auto sa = ParseSockAddr(address);
  if (!sa) return Fail(Errorf("连接 tcp {}: {}", address, sa.error()));
  if (auto err = ctx.Err()) return Fail(Errorf("连接 tcp {}: {}", address, *err));
  SOCKET s = NewSocket(sa->family());
  if (s == INVALID_SOCKET) return Fail(WsaError(WSAGetLastError(), "连接", address));
  // Closes the socket on each failure until WinConn owns it. The Error is built first, so its code
  // is read before closesocket.
  auto fail = [&](const Error& e) {
    closesocket(s);
    return Fail(e);
  };
  if (connect(s, reinterpret_cast<const sockaddr*>(&sa->ss), sa->len) != 0) {
    int code = WSAGetLastError();
    // WSAEWOULDBLOCK is Winsock's sign that a non-blocking connect is under way.
    if (code != WSAEWOULDBLOCK) return fail(WsaError(code, "连接", address));
    if (auto st = WaitReady(ctx, s, Want::Connect); !st)
      return fail(Errorf("连接 tcp {}: {}", address, st.error()));
    // Ready can mean success or failure here, and SO_ERROR tells which: 0 is connected, anything
    // else is the code to report.
    int err = 0;
    int len = sizeof err;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    if (err != 0) return fail(WsaError(err, "连接", address));
  }
  return std::unique_ptr<TCPConn>(std::make_unique<WinConn>(s));
}

Result<std::unique_ptr<TCPListener>> ListenTCP(std::string_view address) {
  EnsureWinsock();
  auto sa = ParseSockAddr(address);
  if (!sa) return Fail(Errorf("监听 tcp {}: {}", address, sa.error()));
  SOCKET s = NewSocket(sa->family());
  if (s == INVALID_SOCKET) return Fail(WsaError(WSAGetLastError(), "监听", address));
  BOOL exclusive = TRUE;
  // Without exclusive use, another socket on Windows could bind the same port by setting
  // SO_REUSEADDR.
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof exclusive);
  if (bind(s, reinterpret_cast<const sockaddr*>(&sa->ss), sa->len) != 0 || listen(s, 128) != 0) {
    Error e = WsaError(WSAGetLastError(), "监听", address);
    closesocket(s);
    return Fail(e);
  }
  return std::unique_ptr<TCPListener>(std::make_unique<WinListener>(s));
}

}  // namespace velquora::platform

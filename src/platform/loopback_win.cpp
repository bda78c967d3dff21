#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "platform/loopback.h"
#include "platform/sys_error.h"

namespace velquora::platform {

namespace {

// Socket calls fail until WSAStartup has run. The once flag makes later or concurrent calls wait
// for, and then reuse, the single start.
void EnsureWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

base::Error WsaError(const std::string& op) {
  return SysErrorFromCode(WSAGetLastError(), op);
}

}  // namespace

base::Result<int> FreeLoopbackPort() {
  EnsureWinsock();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return base::Fail(WsaError("创建套接字"));
  sockaddr_in a = Loopback(0);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0) {
    base::Error e = WsaError("监听 tcp 127.0.0.1:0");
    closesocket(s);
    return base::Fail(e);
  }
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  closesocket(s);
  return static_cast<int>(ntohs(a.sin_port));
}

base::Status ProbeLoopbackPort(int port, std::chrono::milliseconds timeout) {
  EnsureWinsock();
  std::string what = "连接 tcp 127.0.0.1:" + std::to_string(port);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return base::Fail(WsaError("创建套接字"));
  u_long nonblocking = 1;
  ioctlsocket(s, FIONBIO, &nonblocking);
  sockaddr_in a = Loopback(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
      WSAGetLastError() != WSAEWOULDBLOCK) {
    base::Error e = WsaError(what);
    closesocket(s);
    return base::Fail(e);
  }
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>((timeout.count() % 1000) * 1000)};
  int n = select(0, nullptr, &writable, &failed, &tv);
  if (n <= 0 || FD_ISSET(s, &failed)) {
    int err = 0;
    int len = sizeof err;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    closesocket(s);
    if (n <= 0) return base::Fail(base::Error(what + ": 超时"));
    return base::Fail(SysErrorFromCode(err, what));
  }
  closesocket(s);
  return base::Ok();
}

}  // namespace velquora::platform

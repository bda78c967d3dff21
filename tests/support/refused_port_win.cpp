/*
 * Makes the refusing port on Windows: it starts Winsock, binds a non-inheritable socket to
 * loopback port 0 and reads the picked number back with getsockname. Each successful WSAStartup is
 * paired with one WSACleanup, either on the failing path or in the destructor.
 */
#include "support/refused_port.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

namespace velquora::testing {

RefusedPort::RefusedPort() : socket_(INVALID_SOCKET) {
  WSADATA data;
  if (int err = WSAStartup(MAKEWORD(2, 2), &data); err != 0) {
    ADD_FAILURE() << "RefusedPort: WSAStartup: " << err;
    return;
  }
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    ADD_FAILURE() << "RefusedPort: socket: " << WSAGetLastError();
    WSACleanup();
    return;
  }
  // Without it a later bind that sets SO_REUSEADDR would share the number.
  BOOL exclusive = TRUE;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive) != 0 ||
      bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "RefusedPort: bind 127.0.0.1:0: " << WSAGetLastError();
    closesocket(s);
    WSACleanup();
    return;
  }
  socket_ = static_cast<std::uintptr_t>(s);
  port_ = ntohs(a.sin_port);
}

RefusedPort::~RefusedPort() {
  // INVALID_SOCKET means the constructor failed and has already undone a successful WSAStartup, so
  // another WSACleanup here would unbalance Winsock's count.
  if (socket_ == INVALID_SOCKET) return;
  closesocket(static_cast<SOCKET>(socket_));
  WSACleanup();
}

}  // namespace velquora::testing

// Socket addresses for the TCP backends: "ip:port" text to sockaddr and back,
// and the local and remote addresses of a socket. Internal to platform; the
// same code serves POSIX sockets and Winsock.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <string>
#include <string_view>

#include "base/error.h"

namespace velquora::platform {

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family() const { return ss.ss_family; }
};

// Parses an IP literal with a port ("127.0.0.1:80", "[::1]:53"); names are
// refused, so nothing here resolves.
base::Result<SockAddr> ParseSockAddr(std::string_view address);
std::string FormatSockAddr(const sockaddr_storage& ss);

// The socket's own and its peer's address as text; "" when unknown.
template <class Socket>
std::string LocalAddressOf(Socket s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatSockAddr(ss);
}

// The port the socket is bound to; 0 when unknown.
template <class Socket>
int LocalPortOf(Socket s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
}

template <class Socket>
std::string RemoteAddressOf(Socket s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatSockAddr(ss);
}

}  // namespace velquora::platform

// A loopback port that refuses connections for as long as the object lives.
//
// Picking "a port nothing listens on" by binding port 0 and closing the
// socket again leaves the number free for anyone: with many test programs
// running at once, each starting servers on port 0, another one may take it
// before the test connects, and the test then talks to a stranger. A
// RefusedPort instead keeps 127.0.0.1:port() bound to a TCP socket that never
// listens, so while it lives:
//  - a TCP connect to 127.0.0.1:port() is answered with a reset: Linux
//    reports "connection refused" at once, Windows WSAECONNREFUSED after
//    trying the SYN again (a second or two);
//  - the system's picks for port 0 pass over the number, which is in use;
//  - no other socket can bind it: the socket sets neither SO_REUSEADDR nor
//    SO_REUSEPORT, without which Linux lets no other socket share the port,
//    and on Windows it takes the address exclusively (SO_EXCLUSIVEADDRUSE),
//    so even a server that asks to reuse addresses is refused the bind.
//    Under Wine the socket is a Linux one on which Wine always sets
//    SO_REUSEADDR: there a Linux program binding the number with
//    SO_REUSEADDR, or a Windows one binding the wildcard address, could
//    still share it; only a program that was told this very number would.
// Child processes do not inherit the socket.
//
// It says nothing about UDP: a datagram sent to the number may still reach
// whoever binds it for UDP.
//
// A socket that cannot be made fails the calling test; port() is then 0.
#pragma once

#include <cstdint>
#include <string>

namespace velquora::testing {

class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::uintptr_t socket_;  // an int descriptor on POSIX, a SOCKET on Windows
  int port_ = 0;
};

}  // namespace velquora::testing

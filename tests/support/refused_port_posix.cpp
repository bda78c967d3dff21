/*
 * Makes the refusing port on POSIX from one close-on-exec socket bound to loopback port 0;
 * getsockname then tells which number the kernel picked. The members are set only after all the
 * calls have succeeded, so a failed constructor leaves kNoSocket and port 0, and the destructor
 * closes nothing.
 */
#include "support/refused_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace velquora::testing {

namespace {
constexpr std::uintptr_t kNoSocket = static_cast<std::uintptr_t>(-1);
}  // namespace

RefusedPort::RefusedPort() : socket_(kNoSocket) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "RefusedPort: socket: " << std::strerror(errno);
    return;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Bound and never listening: the kernel answers every SYN with a reset.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The message is built before close, which may change errno.
    ADD_FAILURE() << "RefusedPort: bind 127.0.0.1:0: " << std::strerror(errno);
    ::close(fd);
    return;
  }
  socket_ = static_cast<std::uintptr_t>(fd);
  port_ = ntohs(a.sin_port);
}

RefusedPort::~RefusedPort() {
  if (socket_ != kNoSocket) ::close(static_cast<int>(socket_));
}

}  // namespace velquora::testing

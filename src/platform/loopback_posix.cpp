#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/loopback.h"
#include "platform/sys_error.h"

namespace velquora::platform {

namespace {
sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}
}  // namespace

base::Result<int> FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(LastSysError("创建套接字"));
  sockaddr_in a = Loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
    base::Error e = LastSysError("监听 tcp 127.0.0.1:0");
    close(fd);
    return base::Fail(e);
  }
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    base::Error e = LastSysError("读取监听地址");
    close(fd);
    return base::Fail(e);
  }
  close(fd);
  return static_cast<int>(ntohs(a.sin_port));
}

base::Status ProbeLoopbackPort(int port, std::chrono::milliseconds timeout) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(LastSysError("创建套接字"));
  sockaddr_in a = Loopback(port);
  int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r != 0 && errno != EINPROGRESS) {
    base::Error e = LastSysError("连接 tcp 127.0.0.1:" + std::to_string(port));
    close(fd);
    return base::Fail(e);
  }
  if (r != 0) {
    pollfd p{fd, POLLOUT, 0};
    int n = poll(&p, 1, static_cast<int>(timeout.count()));
    int err = 0;
    socklen_t len = sizeof err;
    if (n <= 0) {
      close(fd);
      return base::Fail(base::Error("连接 tcp 127.0.0.1:" + std::to_string(port) + ": 超时"));
    }
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      close(fd);
      return base::Fail(SysErrorFromCode(err, "dial tcp 127.0.0.1:" + std::to_string(port)));
    }
  }
  close(fd);
  return base::Ok();
}

}  // namespace velquora::platform

// POSIX sockets: non-blocking descriptors and poll(2) on the socket plus a
// wake-up pipe that the context's done-callback writes to, so a canceled or
// expired context ends a blocked call at once.
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sock_addr.h"
#include "platform/sys_error.h"

namespace velquora::platform {
namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Status;

// A pipe whose read end becomes readable when a context is done.
class Waker {
 public:
  // On failure both ends are -1 and ok() is false. Callers test it before waiting, because poll
  // skips a negative descriptor and a cancellation would go unnoticed.
  Waker() {
    if (pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Waker() {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int fd() const { return fds_[0]; }
  void Signal() {
    char c = 1;
    // The result can be ignored: the write end does not block, and a full pipe is readable
    // already, which is all poll needs.
    [[maybe_unused]] ssize_t n = write(fds_[1], &c, 1);
  }
  void Drain() {
    char buf[64];
    while (read(fds_[0], buf, sizeof buf) > 0) {
    }
  }

 private:
  int fds_[2];
};

// Waits until fd has one of `events`, or the context is done (its error).
Status WaitReady(const base::Context& ctx, int fd, short events, Waker& waker) {
  // Registered before the first look at the context, so a cancellation that falls between
  // ctx.Err() and poll leaves a byte in the pipe and poll returns at once.
  base::ScopedDoneCallback cb(ctx, [&waker] { waker.Signal(); });
  while (true) {
    if (auto err = ctx.Err()) {
      waker.Drain();
      return Fail(*err);
    }
    pollfd p[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    int n = poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(LastSysError("等待连接"));
    }
    // The pipe is looked at before the socket, so a finished context wins when both are ready. A
    // byte left by an earlier wait costs just one extra round.
    if (p[1].revents) {
      waker.Drain();
      continue;  // the loop looks at the context again
    }
    // revents can also hold POLLERR or POLLHUP, which were not asked for; the caller's next system
    // call on the socket then reports the actual error or end of stream.
    if (p[0].revents) return base::Ok();
  }
}

int NewSocket(int family) {
  return socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
}

class PosixConn : public TCPConn {
 public:
  // Both addresses are taken while the socket is open, so the accessors and error texts still work
  // after Close.
  explicit PosixConn(int fd) : fd_(fd), local_(LocalAddressOf(fd)), remote_(RemoteAddressOf(fd)) {
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~PosixConn() override { Close(); }

  Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
    if (fd_ < 0) return Fail(Errorf("读取 tcp {}->{}: 连接已关闭", local_, remote_));
    while (true) {
      // Tries the socket first and waits only when it would block, so bytes already received are
      // returned even if the context is done.
      ssize_t got = recv(fd_, buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(OpError("读取"));
      if (!read_waker_.ok()) return Fail(Errorf("读取 tcp {}->{}: 没有唤醒管道", local_, remote_));
      if (auto st = WaitReady(ctx, fd_, POLLIN, read_waker_); !st)
        return Fail(Errorf("读取 tcp {}->{}: {}", local_, remote_, st.error()));
    }
  }

  Status Write(const base::Context& ctx, std::string_view data) override {
    if (fd_ < 0) return Fail(Errorf("写入 tcp {}->{}: 连接已关闭", local_, remote_));
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE would by
      // default end the process. The kernel may take only part of the data, and the loop sends the
      // rest.
      ssize_t sent = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent >= 0) {
        data.remove_prefix(static_cast<size_t>(sent));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(OpError("写入"));
      if (!write_waker_.ok()) return Fail(Errorf("写入 tcp {}->{}: 没有唤醒管道", local_, remote_));
      if (auto st = WaitReady(ctx, fd_, POLLOUT, write_waker_); !st)
        return Fail(Errorf("写入 tcp {}->{}: {}", local_, remote_, st.error()));
    }
    return base::Ok();
  }

  void Close() override {
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

  void CloseWrite() override {
    if (fd_ >= 0) shutdown(fd_, SHUT_WR);
  }

  std::string LocalAddress() const override { return local_; }
  std::string RemoteAddress() const override { return remote_; }

 private:
  Error OpError(std::string_view op) {
    // Saved first because building the strings below may change errno.
    int code = errno;
    return SysErrorFromCode(code, std::string(op) + " tcp", local_ + "->" + remote_);
  }

  int fd_;
  std::string local_, remote_;
  // One pipe per direction: with a shared one, a reader could drain the byte meant for a waiting
  // writer.
  Waker read_waker_, write_waker_;
};

class PosixListener : public TCPListener {
 public:
  // Asks the bound socket, so a listen on port 0 reports the port the system chose.
  explicit PosixListener(int fd) : fd_(fd), address_(LocalAddressOf(fd)), port_(LocalPortOf(fd)) {}
  ~PosixListener() override { close(fd_); }

  Result<std::unique_ptr<TCPConn>> Accept(const base::Context& ctx) override {
    while (true) {
      int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) return std::unique_ptr<TCPConn>(std::make_unique<PosixConn>(fd));
      // The peer gave up before being accepted; that concerns this one connection, not the
      // listener.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(LastSysError("接受 tcp 连接", address_));
      if (auto st = WaitReady(ctx, fd_, POLLIN, waker_); !st)
        return Fail(Errorf("接受 tcp 连接 {}: {}", address_, st.error()));
    }
  }
  int Port() const override { return port_; }
  std::string Address() const override { return address_; }

 private:
  int fd_;
  std::string address_;
  int port_ = 0;
  Waker waker_;
};

}  // namespace

Result<std::unique_ptr<TCPConn>> DialTCP(const base::Context& ctx, std::string_view address) {
  auto sa = ParseSockAddr(address);
  if (!sa) return Fail(Errorf("连接 tcp {}: {}", address, sa.error()));
  if (auto err = ctx.Err()) return Fail(Errorf("连接 tcp {}: {}", address, *err));
  int fd = NewSocket(sa->family());
  if (fd < 0) return Fail(LastSysError("连接 tcp", address));
  // No object owns fd until PosixConn takes it, so each failure after this point closes it here.
  // The Error argument is built before close can change errno.
  auto fail = [&](const Error& e) {
    close(fd);
    return Fail(e);
  };
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa->ss), sa->len) != 0) {
    // An interrupted connect goes on in the background just like EINPROGRESS, so both wait for the
    // result instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) return fail(LastSysError("连接 tcp", address));
    Waker waker;
    if (!waker.ok()) return fail(Errorf("连接 tcp {}: 没有唤醒管道", address));
    if (auto st = WaitReady(ctx, fd, POLLOUT, waker); !st)
      return fail(Errorf("连接 tcp {}: {}", address, st.error()));
    // Writable only means the attempt is over; SO_ERROR tells how it ended, with 0 for connected.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(SysErrorFromCode(err, "连接 tcp", address));
  }
  return std::unique_ptr<TCPConn>(std::make_unique<PosixConn>(fd));
}

Result<std::unique_ptr<TCPListener>> ListenTCP(std::string_view address) {
  auto sa = ParseSockAddr(address);
  if (!sa) return Fail(Errorf("监听 tcp {}: {}", address, sa.error()));
  int fd = NewSocket(sa->family());
  if (fd < 0) return Fail(LastSysError("监听 tcp", address));
  int one = 1;
  // Lets bind succeed while old connections on the port linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa->ss), sa->len) != 0 || listen(fd, 128) != 0) {
    Error e = LastSysError("监听 tcp", address);
    close(fd);
    return Fail(e);
  }
  return std::unique_ptr<TCPListener>(std::make_unique<PosixListener>(fd));
}

}  // namespace velquora::platform

/*
 * Holds the socket layer: an accepting listener with one thread per connection, blocking read and
 * write helpers, an outgoing dialer and a two-way copy. Stopping works through a pipe that nothing
 * is written to: Stop closes its write end, and waits that poll the read end see the hang-up and
 * give up. Connection threads are kept in conns_ under mu_, and Stop joins them, so a serve
 * callback has to return once its reads fail.
 */
#include "sandbox/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sys_error.h"

namespace velquora::sandbox {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // release leaves o without the descriptor, so it is closed once, by its new owner.
    fd_ = o.release();
  }
  return *this;
}

namespace {

// The failed system call's text, read right after it.
base::Error SysError(const std::string& what) { return platform::LastSysError("sandbox: " + what); }

bool ParseV4(const std::string& ip, in_addr& out) { return ::inet_pton(AF_INET, ip.c_str(), &out) == 1; }

}  // namespace

base::Result<std::unique_ptr<Listener>> Listener::Start(const std::string& address, uint16_t port,
                                                        Serve serve) {
  std::unique_ptr<Listener> l(new Listener());
  l->address_ = address;
  l->serve_ = std::move(serve);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (!ParseV4(address, sa.sin_addr)) return base::Fail(base::Errorf("sandbox: 不是 IPv4 地址: {}", address));
  l->listen_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l->listen_.valid()) return base::Fail(SysError("socket"));
  // Lets a restarted sandbox bind its port while old connections still sit in TIME_WAIT.
  int one = 1;
  ::setsockopt(l->listen_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(l->listen_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return base::Fail(SysError("bind " + address + ":" + std::to_string(port)));
  }
  if (::listen(l->listen_.get(), 128) != 0) return base::Fail(SysError("listen"));
  // Reads back the bound address, since with port 0 the kernel picks the number.
  socklen_t len = sizeof sa;
  ::getsockname(l->listen_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  l->port_ = ntohs(sa.sin_port);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Fail(SysError("pipe"));
  l->stop_read_ = Fd(p[0]);
  l->stop_write_ = Fd(p[1]);
  Listener* self = l.get();
  // Started last, as AcceptLoop uses the sockets, the pipe and serve_ at once. The raw pointer
  // stays valid because moving the unique_ptr does not move the Listener.
  l->acceptor_ = std::thread([self] { self->AcceptLoop(); });
  return l;
}

Listener::~Listener() { Stop(); }

// Must not be called from a connection's own thread, which would then join itself. stop_read_
// stays open throughout, because connection threads may still be polling it.
void Listener::Stop() {
  if (stopping_.exchange(true)) {
    if (acceptor_.joinable()) acceptor_.join();
    return;
  }
  stop_write_ = Fd();  // every poll on stop_fd() now sees a hang-up
  // Joined before listen_ is closed, so the loop never polls a closed descriptor, and before the
  // list is taken, so no connection is added afterwards.
  if (acceptor_.joinable()) acceptor_.join();
  listen_ = Fd();  // from now on the port refuses connections
  std::list<Conn> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& c : conns) c.thread.join();
}

void Listener::AcceptLoop() {
  for (;;) {
    if (!WaitReadable(listen_.get(), stop_read_.get())) return;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int c = ::accept4(listen_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    // A failed accept, for example when the client has already gone, costs that one connection and
    // not the loop.
    if (c < 0) continue;
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    std::lock_guard lock(mu_);
    // Finished threads are joined as new ones start, so a long-running
    // sandbox does not collect one per connection ever served.
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    // Shared by the thread and its list entry. It is set as the thread's last step, so the join
    // above hardly waits.
    auto done = std::make_shared<std::atomic<bool>>(false);
    conns_.push_back(Conn{std::thread([this, done, fd = Fd(c), peer_ip = std::string(ip)]() mutable {
                            serve_(std::move(fd), peer_ip);
                            done->store(true);
                          }),
                          done});
  }
}

// False on stop, timeout or error. Stop wins when data is ready too, and a signal restarts the
// full timeout.
bool WaitReadable(int fd, int stop_fd, int timeout_ms) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, 2, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // Any event counts: a closed write end shows up as POLLHUP, which poll reports unasked.
    if (p[1].revents) return false;
    return true;
  }
}

// True only when all n bytes arrived; n = 0 succeeds without waiting. The timeout covers each
// wait, not the whole read, so data arriving in pieces may take longer in total.
bool ReadFull(int fd, int stop_fd, void* buf, size_t n, int timeout_ms) {
  auto* out = static_cast<char*>(buf);
  while (n > 0) {
    if (!WaitReadable(fd, stop_fd, timeout_ms)) return false;
    ssize_t r = ::recv(fd, out, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    out += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t n) {
  const auto* in = static_cast<const char*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. send may take just
    // a part, so the loop goes on with the rest.
    ssize_t w = ::send(fd, in, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    in += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

base::Result<Fd> DialFrom(const std::string& source_ip, const std::string& host, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (!ParseV4(host, to.sin_addr)) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
      return base::Fail(base::Errorf("sandbox: 无法解析 {}", host));
    }
    to.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
  }
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return base::Fail(SysError("socket"));
  if (!source_ip.empty()) {
    // The port stays 0, so the source address is fixed and the kernel picks the port.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (!ParseV4(source_ip, from.sin_addr)) {
      return base::Fail(base::Errorf("sandbox: 不是 IPv4 地址: {}", source_ip));
    }
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      return base::Fail(SysError("bind " + source_ip));
    }
  }
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return base::Fail(SysError("connect " + host + ":" + std::to_string(port)));
  }
  return s;
}

// Blocks until both directions have ended, one fails, or stop_fd fires. It closes neither socket;
// that is left to the caller.
void Pipe(int client, int target, int stop_fd, std::atomic<uint64_t>& up,
          std::atomic<uint64_t>& down) {
  pollfd p[3] = {{client, POLLIN, 0}, {target, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  bool client_open = true, target_open = true;
  char buf[16384];
  while (client_open || target_open) {
    // A side at its end would report POLLIN for good and spin the loop, so it is no longer asked
    // for.
    p[0].events = client_open ? POLLIN : 0;
    p[1].events = target_open ? POLLIN : 0;
    int r = ::poll(p, 3, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || p[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? client : target;
      int to = i == 0 ? target : client;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // One side finished: pass the end on and keep the other direction.
        ::shutdown(to, SHUT_WR);
        (i == 0 ? client_open : target_open) = false;
        // An error ends both directions, a plain end of stream just this one.
        if (n < 0) return;
        continue;
      }
      // Bytes are counted after the whole chunk is written, so a failed chunk is left out.
      if (!WriteAll(to, buf, static_cast<size_t>(n))) return;
      (i == 0 ? up : down) += static_cast<uint64_t>(n);
    }
  }
}

}  // namespace velquora::sandbox

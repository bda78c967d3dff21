#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/context.h"
#include "platform/sys_error.h"
#include "ui/instance_lock.h"

namespace velquora::ui {
namespace {

// Checked before each read of up to 256 bytes, so a request can end at most at 1023 + 256 = 1279
// bytes. A launcher sends at most 262: "show\n", a 256-byte token and a newline.
constexpr size_t kMaxRequest = 1024;

base::Error LockError(const base::Error& cause) {
  return base::Errorf("ui: 创建单实例互斥体失败: {}", cause);
}

// $XDG_RUNTIME_DIR, or a private folder under /tmp that we own.
base::Result<std::string> LockDir(const std::string& configured) {
  // A configured directory and an absolute $XDG_RUNTIME_DIR are taken as they are; only the /tmp
  // fallback is created and checked.
  if (!configured.empty()) return configured;
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && dir[0] == '/') {
    return std::string(dir);
  }
  std::string dir = "/tmp/velquora-" + std::to_string(geteuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(platform::LastSysError("mkdir", dir));
  }
  struct stat st {};
  // mkdir accepts an existing entry, so check what is really there. lstat does not follow links,
  // so a link to a directory is refused, and so is a mode such as 0755, because 0755 & 077 is 055.
  if (lstat(dir.c_str(), &st) != 0) return base::Fail(platform::LastSysError("lstat", dir));
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    return base::Fail(base::Errorf("{} 不是本用户的私有目录", dir));
  }
  return dir;
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  // Leaves room for the terminating zero that the cleared struct supplies: sun_path has 108 bytes
  // on Linux, so a path of 107 fits and one of 108 is refused.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Keeps the token to what launchers put there, so the running copy never
// hands odd bytes to the window system.
std::string CleanToken(std::string_view token) {
  std::string out;
  // The cut to 256 bytes comes before the filter. Bytes from 0x80 up fail one of the two
  // comparisons whether char is signed or not.
  for (char c : token.substr(0, 256)) {
    if (c > 0x20 && c < 0x7f) out += c;
  }
  return out;
}

std::string ActivationToken() {
  for (const char* var : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    if (const char* v = std::getenv(var); v != nullptr && v[0] != '\0') return CleanToken(v);
  }
  return {};
}

// Asks the running copy to show its window; true when it answered "ok".
bool AskToShow(const std::string& socket_path, base::Clock& clock, base::Duration wait) {
  sockaddr_un addr;
  if (!FillAddress(socket_path, addr)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool answered = false;
  std::string request = "show\n" + ActivationToken() + "\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // Ends the request. Answer reads until end of file, so without this it would sit out its 2000
    // ms poll before replying.
    shutdown(fd, SHUT_WR);
    auto ctx = base::Context::WithTimeout(base::Context::Background(), wait, clock);
    std::string reply;
    while (!ctx->Done() && reply.size() < 16) {
      // Short 50 ms polls let the loop recheck the deadline, which runs on the given clock and not
      // on poll's own time.
      pollfd p{fd, POLLIN, 0};
      int n = poll(&p, 1, 50);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      char buf[16];
      ssize_t got = recv(fd, buf, sizeof(buf), 0);
      if (got <= 0) break;
      reply.append(buf, static_cast<size_t>(got));
    }
    answered = reply.starts_with("ok");
  }
  close(fd);
  return answered;
}

bool TryLock(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; }

}  // namespace

const base::Error& ErrAlreadyRunning() {
  static const base::Error err = base::Error::Sentinel("ui: 应用已在运行");
  return err;
}

base::Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock(InstanceOptions opts) {
  base::Clock& clock = opts.clock ? *opts.clock : base::SystemClock();
  auto dir = LockDir(opts.dir);
  if (!dir) return base::Fail(LockError(dir.error()));
  std::string lock_path = *dir + "/" + opts.name + ".lock";
  std::string socket_path = *dir + "/" + opts.name + ".sock";
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(LockError(platform::LastSysError("open", lock_path)));
  auto take = [&] { return std::make_unique<InstanceLock>(fd, socket_path, clock); };
  if (TryLock(fd)) return take();
  if (errno != EWOULDBLOCK) {
    base::Error err = platform::LastSysError("flock", lock_path);
    close(fd);
    return base::Fail(LockError(err));
  }
  if (AskToShow(socket_path, clock, opts.answer_wait)) {
    close(fd);
    return base::Fail(ErrAlreadyRunning());
  }
  // The running copy is starting or quitting: wait for its lock.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), opts.lock_wait, clock);
  while (base::Sleep(clock, *ctx, base::milliseconds(100))) {
    if (TryLock(fd)) return take();
  }
  if (TryLock(fd)) return take();
  close(fd);
  return base::Fail(LockError(base::Error("另一个实例没有响应")));
}

InstanceLock::InstanceLock(int lock_fd, std::string socket_path, base::Clock& clock)
    : lock_fd_(lock_fd), socket_path_(std::move(socket_path)), clock_(clock) {}

InstanceLock::~InstanceLock() { Release(); }

base::Status InstanceLock::Listen(std::function<void(std::string token)> on_show) {
  // Listening needs the lock, since the next steps replace the socket file, and it can be started
  // only once per lock.
  if (lock_fd_ < 0 || tasks_) return base::Fail(base::Error("ui: 单实例锁已释放或已在监听"));
  sockaddr_un addr;
  if (!FillAddress(socket_path_, addr)) {
    return base::Fail(base::Errorf("ui: 套接字路径过长: {}", socket_path_));
  }
  // We hold the lock, so a socket file left there is a dead copy's.
  unlink(socket_path_.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(platform::LastSysError("socket"));
  // bind fails on a path that already exists, which is why the old file had to go first.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 4) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    base::Error err = platform::LastSysError("bind", socket_path_);
    close(fd);
    return base::Fail(err);
  }
  chmod(socket_path_.c_str(), 0600);
  listen_fd_ = fd;
  tasks_ = std::make_unique<base::TaskGroup>();
  tasks_->Start([this, on_show = std::move(on_show)](const base::Context& ctx) { Serve(ctx, on_show); });
  return base::Ok();
}

void InstanceLock::Serve(const base::Context& ctx, std::function<void(std::string)> on_show) {
  while (!ctx.Done()) {
    // The poll has no timeout, so the pipe is what wakes it when Release wants the task to end.
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    Answer(conn, on_show);
    close(conn);
  }
}

void InstanceLock::Answer(int conn, const std::function<void(std::string)>& on_show) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // The kernel supplies the peer's user id. A refused peer is closed without a reply, which
  // AskToShow reads as no answer.
  if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) return;
  std::string request;
  while (request.size() < kMaxRequest) {
    pollfd p{conn, POLLIN, 0};
    // A local peer that connected writes its few bytes at once; one that
    // stalls is dropped rather than blocking the next launch.
    if (poll(&p, 1, 2000) <= 0) break;
    char buf[256];
    ssize_t got = recv(conn, buf, sizeof(buf), 0);
    if (got <= 0) break;
    request.append(buf, static_cast<size_t>(got));
  }
  if (!request.starts_with("show\n")) return;
  std::string token = request.substr(5);
  if (auto nl = token.find('\n'); nl != std::string::npos) token.resize(nl);
  // The callback runs before "ok" is sent, so a launcher that sees the answer knows the request
  // was delivered. It also holds up later connections until it returns.
  on_show(CleanToken(token));
  send(conn, "ok\n", 3, MSG_NOSIGNAL);
}

// Order matters: first end the task that polls the descriptors, then close them. The lock goes
// last, because a new copy could otherwise bind its own socket and have the unlink here remove it.
// Fields are reset as they are released, which makes a second call harmless.
void InstanceLock::Release() {
  if (tasks_) {
    if (write(wake_[1], "x", 1) < 0) {
      // The pipe cannot be full or closed here; canceling is the fallback.
    }
    tasks_->Cancel();
    tasks_.reset();
  }
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(socket_path_.c_str());
    listen_fd_ = -1;
  }
  for (int& fd : wake_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (lock_fd_ >= 0) {
    close(lock_fd_);
    lock_fd_ = -1;
  }
}

}  // namespace velquora::ui

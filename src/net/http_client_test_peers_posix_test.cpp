// The contract tests' OS-dependent peers on Linux.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_client_test_peers.h"
#include "platform/loopback.h"
#include "support/wait_until.h"

namespace velquora::net::testpeers {

// Gives the tests local peers that misbehave in a known way, all on the loopback address. The
// listener and the HTTP/2 server each get a port number first and build their URL from it. The
// server borrows a number that was just released, starts a child process on it and polls until a
// connection succeeds. Destructors undo the setup, closing sockets, unsetting variables or ending
// the child.
bool BackendBindsLocalAddress() { return true; }

bool RunsUnderWine() { return false; }

struct SilentListener::Impl {
  int fd = -1;
  std::vector<int> fillers;
};

SilentListener::SilentListener(int backlog) : impl_(std::make_unique<Impl>()) {
  impl_->fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 here, so the kernel picks a free one on bind; getsockname then writes the
  // choice back into the same struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(impl_->fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(impl_->fd, backlog);
  socklen_t len = sizeof a;
  ::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() {
  for (int f : impl_->fillers) ::close(f);
  ::close(impl_->fd);
}

void SilentListener::FillBacklog() {
  // Four fillers suit a backlog of at most 3. With a backlog of 0, the first finished handshake
  // already gives a length of 1, above the limit of 0; with the default of 16 the wait below could
  // not succeed.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hang this thread.
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    impl_->fillers.push_back(f);
  }
  // The kernel completes the handshakes on its own time; until the queue is
  // full, a later SYN would still be answered. Linux reports a listener's
  // accept queue through TCP_INFO: tcpi_unacked is its length, tcpi_sacked
  // its limit.
  EXPECT_TRUE(testing::WaitUntil([&] {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(impl_->fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    // Strictly greater, since Linux admits one connection more than the backlog before it drops
    // attempts.
    return info.tcpi_unacked > info.tcpi_sacked;
  }));
}

namespace {
constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
}  // namespace

PoisonedProxyEnvironment::PoisonedProxyEnvironment(const std::string& dead) {
  for (const char* n : kProxyVariables) ::setenv(n, dead.c_str(), 1);
  ::setenv("NO_PROXY", "*", 1);
  ::setenv("no_proxy", "*", 1);
}

PoisonedProxyEnvironment::~PoisonedProxyEnvironment() {
  // The variables end up unset, whatever values they held before the object was made.
  for (const char* n : kProxyVariables) ::unsetenv(n);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
}

namespace {

// Whether process `pid` has a socket listening on 127.0.0.1:`port` open:
// the socket's inode from the kernel's table of IPv4 TCP sockets, found
// among the process's descriptors.
bool HoldsListener(pid_t pid, uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  std::string inode;
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
    if (local == want && state == "0A") inode = node;  // 0A: listening
  }
  if (inode.empty()) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::filesystem::read_symlink(fd.path(), ec) == "socket:[" + inode + "]") return true;
  }
  return false;
}

}  // namespace

// nghttpd (Debian's nghttp2-server) as an HTTP/2 peer over TLS.
bool HTTP2Server::Available(std::string* why_not) {
  if (::access("/usr/sbin/nghttpd", X_OK) == 0 || std::system("command -v nghttpd >/dev/null") == 0)
    return true;
  *why_not = "nghttpd (nghttp2-server) is not installed";
  return false;
}

HTTP2Server::HTTP2Server(const std::filesystem::path& cert_file,
                         const std::filesystem::path& key_file,
                         const std::filesystem::path& docroot) {
  // nghttpd takes its port as a number, picked free here but not reserved:
  // on a busy machine another program may bind it first. nghttpd then exits,
  // and it is started again on a new port.
  for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
    auto port = platform::FreeLoopbackPort();
    if (!port) continue;
    port_ = static_cast<uint16_t>(*port);
    std::vector<std::string> args = {"nghttpd", "-a", "127.0.0.1", "-d", docroot.string(),
                                     std::to_string(port_), key_file.string(), cert_file.string()};
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execvp("nghttpd", argv.data());
      ::_exit(127);
    }
    if (pid < 0) return;
    // Someone else's listener on the port would answer too, so ready means
    // that nghttpd itself holds the listening socket.
    bool exited = false;
    testing::WaitUntil(
        [&] {
          exited = ::waitpid(pid, nullptr, WNOHANG) != 0;  // reaps it when it is gone
          ready_ = !exited && HoldsListener(pid, port_);
          return ready_ || exited;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(25));
    if (ready_) {
      pid_ = pid;
    } else if (!exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

HTTP2Server::~HTTP2Server() {
  if (pid_ > 0) {
    ::kill(static_cast<pid_t>(pid_), SIGTERM);
    ::waitpid(static_cast<pid_t>(pid_), nullptr, 0);
  }
}

}  // namespace velquora::net::testpeers

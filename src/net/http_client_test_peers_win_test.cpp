// The contract tests' OS-dependent peers on Windows (run under Wine).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_client_test_peers.h"
#include "platform/tcp.h"
#include "support/wait_until.h"

namespace velquora::net::testpeers {

bool BackendBindsLocalAddress() { return false; }

bool RunsUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool Connected(SOCKET s) {
  fd_set wr;
  FD_ZERO(&wr);
  FD_SET(s, &wr);
  timeval tv{0, 0};
  return select(0, nullptr, &wr, nullptr, &tv) == 1;
}

}  // namespace

struct SilentListener::Impl {
  SOCKET s = INVALID_SOCKET;
  std::vector<SOCKET> fillers;
};

SilentListener::SilentListener(int backlog) : impl_(std::make_unique<Impl>()) {
  (void)platform::ListenTCP("127.0.0.1:0");  // starts Winsock
  impl_->s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a = Loopback(0);
  bind(impl_->s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(impl_->s, backlog);
  int len = sizeof a;
  getsockname(impl_->s, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() {
  for (SOCKET f : impl_->fillers) closesocket(f);
  closesocket(impl_->s);
}

// Winsock has no view of a listener's accept queue, so the queue counts as
// full once a filler's handshake completed: with a backlog of 0 the queue
// holds that one connection and the kernel drops later SYNs.
void SilentListener::FillBacklog() {
  for (int i = 0; i < 4; ++i) {
    SOCKET f = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long nonblocking = 1;
    ioctlsocket(f, FIONBIO, &nonblocking);
    sockaddr_in a = Loopback(port_);
    connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    impl_->fillers.push_back(f);
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return Connected(impl_->fillers.front()); }));
}

// WinHTTP never reads proxy variables; the system's proxy settings are kept
// out by the session's access type, which this suite cannot poison without
// disturbing the other tests that share the Wine prefix's registry.
PoisonedProxyEnvironment::PoisonedProxyEnvironment(const std::string&) {}
PoisonedProxyEnvironment::~PoisonedProxyEnvironment() {}

bool HTTP2Server::Available(std::string* why_not) {
  *why_not = "no HTTP/2 server program runs inside the Windows test process";
  return false;
}

HTTP2Server::HTTP2Server(const std::filesystem::path&, const std::filesystem::path&,
                         const std::filesystem::path&) {}
HTTP2Server::~HTTP2Server() {}

}  // namespace velquora::net::testpeers

// Peers of the HTTP client's contract tests that depend on the operating
// system: a listener that never accepts (and can be made to drop new
// connection attempts), the proxy environment variables, and an HTTP/2
// server. Implemented in http_client_test_peers_{posix,win}_test.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace velquora::net::testpeers {

// A socket that listens but never accepts: the kernel completes TCP
// handshakes into the backlog and the peer then waits for an answer forever.
class SilentListener {
 public:
  explicit SilentListener(int backlog = 16);
  ~SilentListener();
  // Fills the accept queue so that further connection attempts hang.
  void FillBacklog();
  uint16_t port() const { return port_; }
  std::string URL(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/";
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// Points every proxy setting the platform's HTTP stack could pick up from
// the environment at `dead_proxy_url`, for the lifetime of the object.
class PoisonedProxyEnvironment {
 public:
  explicit PoisonedProxyEnvironment(const std::string& dead_proxy_url);
  ~PoisonedProxyEnvironment();
};

// An HTTP/2 server over TLS serving the files of `docroot`; ready() is false
// when the platform has none (the test then skips with why_not()).
class HTTP2Server {
 public:
  HTTP2Server(const std::filesystem::path& cert_file, const std::filesystem::path& key_file,
              const std::filesystem::path& docroot);
  ~HTTP2Server();
  static bool Available(std::string* why_not);
  bool ready() const { return ready_; }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  long pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
};

// Whether the platform's backend can bind ClientOptions::local_address
// (WinHTTP has no such setting).
bool BackendBindsLocalAddress();

// Whether this Windows test process runs under Wine. Wine's WinHTTP reports
// the TCP connection of an https request only after the TLS handshake, so
// the handshake's own time-out cannot be told from the connect time-out
// there.
bool RunsUnderWine();

}  // namespace velquora::net::testpeers

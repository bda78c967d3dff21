// DNSResponder: a tiny DNS server (RFC 1035) for the sandbox's remote-DNS
// relay, over TCP (length-prefixed, what a query through a SOCKS5 relay
// uses) and UDP on the same loopback port. Every A question is answered
// with 127.0.0.1, where all of the sandbox lives; other types get an empty
// answer, and malformed queries a format error. Counts the queries it
// answered so tests can tell that a query really arrived.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/notification.h"
#include "sandbox/listener.h"

namespace velquora::sandbox {

// The answer to one DNS query message; nullopt when it is too short to
// carry even an ID (nothing can be answered).
std::optional<std::string> AnswerDNS(std::string_view query);

class DNSResponder {
 public:
  static base::Result<std::unique_ptr<DNSResponder>> Start(const std::string& address = "127.0.0.1",
                                                           uint16_t port = 0);
  ~DNSResponder();
  DNSResponder(const DNSResponder&) = delete;
  DNSResponder& operator=(const DNSResponder&) = delete;

  void Stop();
  uint16_t port() const { return listener_->port(); }
  uint64_t Answered() const { return answered_.load(); }

 private:
  DNSResponder() = default;
  void ServeTCP(Fd conn);
  void ServeUDP();

  std::unique_ptr<Listener> listener_;
  // Set once Start has stored listener_: a TCP connection accepted before
  // that waits for it.
  base::Notification stored_;
  Fd udp_;
  std::thread udp_thread_;
  std::atomic<uint64_t> answered_{0};
};

}  // namespace velquora::sandbox

// Relay: one of the sandbox's proxy nodes, a SOCKS5 (RFC 1928, with the
// user-name and password method of RFC 1929 when a user is set) or HTTP
// CONNECT relay whose outgoing connections leave from their own loopback
// source address (127.0.0.2, 127.0.0.3, ...), so that an IP-echo service
// behind it sees a different caller for every node.
//
// Used in-process by integration tests and by the sandbox program. Listens on
// a loopback address only; CONNECT is the only command. Counts the bytes it
// carries each way so the sandbox can move a user's traffic figures.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/notification.h"
#include "sandbox/listener.h"

namespace velquora::sandbox {

// Forward passes every connection on to forward_to unchanged (a second
// address for a TLS server, for example).
enum class RelayKind { Socks5, HTTPConnect, Forward };

struct RelayOptions {
  RelayKind kind = RelayKind::Socks5;
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: the system picks one
  // Where outgoing connections leave from; empty: the system chooses.
  std::string exit_address;
  // Forward only: where every connection goes.
  std::string forward_host = "127.0.0.1";
  uint16_t forward_port = 0;
  // Both empty: no authentication. Otherwise required (SOCKS5 method 0x02,
  // or HTTP Basic in Proxy-Authorization).
  std::string user;
  std::string password;
  // Called after each connection ends with the bytes it carried (client to
  // target, target to client).
  std::function<void(uint64_t up, uint64_t down)> on_traffic;
};

class Relay {
 public:
  static base::Result<std::unique_ptr<Relay>> Start(RelayOptions options);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  void Stop();
  uint16_t port() const { return listener_->port(); }
  const RelayOptions& options() const { return options_; }
  uint64_t BytesUp() const { return up_.load(); }
  uint64_t BytesDown() const { return down_.load(); }

 private:
  explicit Relay(RelayOptions options) : options_(std::move(options)) {}
  void Serve(Fd conn);
  void ServeSocks5(Fd conn);
  void ServeHTTPConnect(Fd conn);
  void Carry(int client, int target);
  // The listener, for the connection threads: one accepted before Start has
  // stored it waits until it has.
  Listener& listener() const {
    stored_.Wait();
    return *listener_;
  }

  RelayOptions options_;
  std::atomic<uint64_t> up_{0};
  std::atomic<uint64_t> down_{0};
  std::unique_ptr<Listener> listener_;
  base::Notification stored_;
};

}  // namespace velquora::sandbox

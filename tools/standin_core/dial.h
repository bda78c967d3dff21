// Outbound dialing: how a connection leaves the stand-in core — straight to
// the destination, or through an upstream SOCKS5 or HTTP proxy node.
//
// Called by the inbound handlers and by delay tests. Protocol types that the
// stand-in lists but cannot speak (ss, vmess, ...) fail here.
#pragma once

#include <string>

#include "base/error.h"
#include "standin_core/sock.h"

namespace velquora::standin {

struct Outbound {
  enum class Kind { Direct, Reject, Socks5, HTTP, Unsupported };
  Kind kind = Kind::Direct;
  std::string name;  // the node's name, for messages
  std::string type;  // the type as configured ("socks5", "vmess", ...)
  std::string server;
  int port = 0;
  std::string username;
  std::string password;
};

// The rule or selection sent the connection to REJECT.
const base::Error& Rejected();

// A connected stream to host:port through the outbound. `host` may be a
// domain: upstream proxies resolve it themselves.
base::Result<Socket> DialVia(const Outbound& out, const std::string& host, int port, const IOCtl& ctl);

// Client side of the upstream handshakes, on an already connected socket.
base::Status Socks5Connect(const Socket& s, const std::string& host, int port, const std::string& user,
                           const std::string& pass, const IOCtl& ctl);
base::Status HTTPConnect(const Socket& s, const std::string& host, int port, const std::string& user,
                         const std::string& pass, const IOCtl& ctl);

// Standard Base64 with padding, for Proxy-Authorization. Written here and not
// taken from crypto/: the sandbox relay checks the header with
// crypto::Base64Encode, and the two must not share a fault.
std::string Base64(std::string_view data);

}  // namespace velquora::standin

// The remote DNS relay: checks its settings and proves end to end that it
// works.
//
// The core can resolve proxy server names through a SOCKS5 relay that reaches
// a remote nameserver. Before the option is used the orchestrator calls
// Validate; the page shows Addr; the test button runs Probe, which connects to
// the relay, greets it (RFC 1928, with RFC 1929 user name and password when a
// user is set), has it connect to the nameserver and sends one DNS query of
// type A over that stream (RFC 1035 TCP framing).
//
// Stateless; every probe uses its own connection, which is closed on every
// path. The caller's context bounds the whole probe. The relay's user name and
// password never appear in an error text, and nothing here logs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/tcp.h"

namespace velquora::dnsrelay {

// The probe's query name: a public name that always has A records.
inline constexpr std::string_view kProbeName = "www.google.com";

struct Config {
  std::string Server;  // the relay's IP address
  int Port = 0;        // the relay's TCP port
  std::string User;    // may be empty
  std::string Pass;    // may be empty
  std::string DNS;     // the remote nameserver, "ip:port"

  // Server and DNS set and Port above 0.
  bool Configured() const;
  // The checks that come before any connection; texts start "dnsrelay: ".
  base::Status Validate() const;
  // "server:port", with an IPv6 server in brackets.
  std::string Addr() const;
};

// Connects to the relay and completes the handshake up to the point where the
// stream leads to the nameserver.
base::Result<std::unique_ptr<platform::TCPConn>> Dial(const base::Context& ctx, const Config& cfg);

// Validates, dials and queries kProbeName through the relay. Returns the time
// taken by connection, handshake and query together.
base::Result<base::Duration> Probe(const base::Context& ctx, const Config& cfg,
                                   base::Clock& clock = base::SystemClock());

// One DNS query for `name` (type A, class IN) over an established stream.
base::Status QueryA(const base::Context& ctx, platform::TCPConn& conn, std::string_view name);

}  // namespace velquora::dnsrelay

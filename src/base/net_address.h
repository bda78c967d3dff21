// Host-and-port texts and IP address literals, without the network stack.
//
// SplitHostPort follows the usual rules: "host:port", "[v6]:port"; a host with
// a colon must be bracketed. ParseIP accepts dotted-quad IPv4 (no leading
// zeros) and every textual IPv6 form, including an embedded IPv4 tail, and no
// zone suffix. Used by the DNS relay probe's validation and the TCP dialer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velquora::base {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[host]:port". Fails on a missing port, a missing or
// misplaced bracket, or an unbracketed host with a colon.
Result<HostPort> SplitHostPort(std::string_view hostport);

// "host:port", bracketing a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// An IP address as 16 bytes; IPv4 addresses are held in IPv4-mapped form.
struct IPAddress {
  std::array<uint8_t, 16> bytes{};
  // True for an IPv4 address, also when written in IPv4-mapped IPv6 form.
  bool Is4() const;
  // The 4 bytes of an IPv4 address (only meaningful when Is4()).
  std::array<uint8_t, 4> V4() const;
};

std::optional<IPAddress> ParseIP(std::string_view text);

}  // namespace velquora::base

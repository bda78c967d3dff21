// Core configuration rewrite.
//
// Owns: turning the user's profile into the configuration the core runs
// with: controller address and secret, the one mixed listener, local-only
// access, the virtual adapter settings and the optional DNS relay. Sections
// that would open listeners of their own (inbound listeners, tunnels, the
// single-protocol inbounds, the DNS server's "listen") are removed. Every
// other byte of the profile (proxies, groups, rules, comments, key order,
// anchors) is kept as it was, through the format-preserving yaml editor;
// where "proxies" or "dns" is an alias, the rewrite edits a copy of the
// aliased node in its place and leaves the anchored original alone.
// Called by: the core supervisor before every start.
// Never: writes files, logs, or keeps anything of the profile around.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velquora::core {

// Virtual adapter settings for a start through the elevated host.
struct TUNOptions {
  std::string Stack;                   // network stack; "gvisor" when empty
  std::vector<std::string> DNSHijack;  // captured DNS addresses; "any:53" when empty
};

// The SOCKS5 relay through which the core resolves proxy server names.
struct DNSRelayOptions {
  std::string Server;
  int Port = 0;
  std::string User;  // may be empty: no authentication
  std::string Pass;
  std::string DNS;  // nameserver host:port reached through the relay
};

// Name of the relay proxy the rewrite adds to "proxies".
inline constexpr std::string_view kRelayProxyName = "内置DNS中转";

// Rewrites `profile` for a core whose controller listens on `controller`
// ("127.0.0.1:<port>") with `secret` and whose only listener is
// `mixed_port`. `tun` and `relay` may be null. An empty or white-space-only
// profile fails with ErrEmptyProfile() (core/errors.h).
base::Result<std::string> Rewrite(std::string_view profile, const std::string& controller,
                                  const std::string& secret, int mixed_port,
                                  const TUNOptions* tun, const DNSRelayOptions* relay);

}  // namespace velquora::core

// Rule matching for "rule" mode: which rule of the profile a destination
// meets first. Pure functions over RuleDef; no lookups, no sockets.
//
// DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, IP-CIDR, IP-CIDR6 and MATCH are
// emulated. Other rule types of the real core are accepted by the loader but
// never match (see README). Domains are never resolved for IP rules.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "standin_core/config.h"

namespace velquora::standin {

struct CIDR {
  bool v6 = false;
  std::array<uint8_t, 16> addr{};
  int bits = 0;
};

base::Result<CIDR> ParseCIDR(std::string_view text);
// `ip` is an address literal; anything else never matches.
bool CIDRContains(const CIDR& cidr, const std::string& ip);

// True when the rule type is one this program evaluates.
bool IsEmulatedRule(std::string_view type);
// True for every rule type the loader accepts.
bool IsKnownRule(std::string_view type);

// Does the rule match a connection to `host` (a domain or an address)?
bool RuleMatches(const RuleDef& rule, std::string_view host);

}  // namespace velquora::standin

#include "standin_core/rules.h"

#include <algorithm>
#include <cstring>

#include "base/ascii.h"
#include "base/net_address.h"

namespace velquora::standin {

namespace {

bool ParseAddr(const std::string& text, bool* v6, std::array<uint8_t, 16>* out) {
  auto ip = base::ParseIP(text);
  if (!ip) return false;
  // An address written in IPv6 form stays IPv6, also an IPv4-mapped one.
  *v6 = text.find(':') != std::string::npos;
  // Clearing first leaves the 12 bytes after an IPv4 address at zero.
  out->fill(0);
  if (*v6) {
    *out = ip->bytes;
  } else {
    auto v4 = ip->V4();
    std::copy(v4.begin(), v4.end(), out->begin());
  }
  return true;
}

}  // namespace

base::Result<CIDR> ParseCIDR(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return base::Fail(base::Errorf("invalid CIDR {}", text));
  CIDR c;
  if (!ParseAddr(std::string(text.substr(0, slash)), &c.v6, &c.addr))
    return base::Fail(base::Errorf("invalid CIDR {}", text));
  std::string_view bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 || !std::all_of(bits.begin(), bits.end(), base::IsDigit))
    return base::Fail(base::Errorf("invalid CIDR {}", text));
  c.bits = std::stoi(std::string(bits));
  if (c.bits > (c.v6 ? 128 : 32)) return base::Fail(base::Errorf("invalid CIDR {}", text));
  return c;
}

bool CIDRContains(const CIDR& cidr, const std::string& ip) {
  bool v6 = false;
  std::array<uint8_t, 16> addr{};
  if (!ParseAddr(ip, &v6, &addr)) return false;
  if (v6 != cidr.v6) {
    // An IPv4-mapped IPv6 address still matches an IPv4 range.
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!(v6 && !cidr.v6 && std::memcmp(addr.data(), kMapped, 12) == 0)) return false;
    std::memmove(addr.data(), addr.data() + 12, 4);
  }
  int full = cidr.bits / 8, rest = cidr.bits % 8;
  if (std::memcmp(addr.data(), cidr.addr.data(), full) != 0) return false;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (addr[full] & mask) == (cidr.addr[full] & mask);
}

bool IsEmulatedRule(std::string_view type) {
  static constexpr std::string_view kTypes[] = {"DOMAIN", "DOMAIN-SUFFIX", "DOMAIN-KEYWORD",
                                                "IP-CIDR", "IP-CIDR6", "MATCH"};
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

bool IsKnownRule(std::string_view type) {
  static constexpr std::string_view kOthers[] = {
      "GEOIP", "GEOSITE", "DOMAIN-REGEX", "SRC-IP-CIDR", "SRC-PORT", "DST-PORT", "IN-PORT",
      "PROCESS-NAME", "PROCESS-PATH", "IP-ASN", "IP-SUFFIX", "RULE-SET", "NETWORK", "UID",
      "AND", "OR", "NOT", "SUB-RULE", "FINAL"};
  return IsEmulatedRule(type) || std::find(std::begin(kOthers), std::end(kOthers), type) != std::end(kOthers);
}

bool RuleMatches(const RuleDef& rule, std::string_view host_in) {
  std::string host = base::ToLowerASCII(host_in);
  if (rule.type == "MATCH" || rule.type == "FINAL") return true;
  if (rule.type == "DOMAIN") return host == base::ToLowerASCII(rule.payload);
  if (rule.type == "DOMAIN-SUFFIX") {
    std::string suffix = base::ToLowerASCII(rule.payload);
    return host == suffix || host.ends_with("." + suffix);
  }
  if (rule.type == "DOMAIN-KEYWORD") return host.find(base::ToLowerASCII(rule.payload)) != std::string::npos;
  if (rule.type == "IP-CIDR" || rule.type == "IP-CIDR6") {
    auto cidr = ParseCIDR(rule.payload);
    return cidr && CIDRContains(*cidr, host);
  }
  return false;
}

}  // namespace velquora::standin

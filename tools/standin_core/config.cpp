/*
 * Parses single rule lines, turns type names into their display form and checks a finished Config.
 * CheckConfig collects problems as text instead of stopping at the first, and its order matters:
 * proxies and then groups fill one set of names, and only then are group members, loops and rule
 * targets looked up in it. Type and mode comparisons here are case-sensitive and expect the lower
 * case that ParseConfig produces, while rule types are raised to upper case by ParseRule.
 */
#include "standin_core/config.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>

#include "base/ascii.h"

#include "standin_core/rules.h"

namespace velquora::standin {

namespace {

// Keeps empty pieces, so "a,,b" gives three fields and an empty line gives one empty field.
// ParseRule relies on this when it reads fields[0] without checking the size.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    out.emplace_back(base::TrimASCII(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Proxy types that name no server of their own.
bool IsServerless(std::string_view type) { return type == "direct" || type == "reject" || type == "dns"; }

}  // namespace

bool IsBuiltinOutbound(std::string_view name) {
  return name == "DIRECT" || name == "REJECT" || name == "REJECT-DROP" || name == "PASS" ||
         name == "COMPATIBLE" || name == "GLOBAL";
}

std::string ProxyTypeName(std::string_view type) {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"socks5", "Socks5"},       {"http", "Http"},          {"ss", "Shadowsocks"},
      {"ssr", "ShadowsocksR"},    {"vmess", "Vmess"},        {"vless", "Vless"},
      {"trojan", "Trojan"},       {"snell", "Snell"},        {"hysteria", "Hysteria"},
      {"hysteria2", "Hysteria2"}, {"tuic", "Tuic"},          {"wireguard", "WireGuard"},
      {"ssh", "Ssh"},             {"direct", "Direct"},      {"reject", "Reject"},
      {"dns", "Dns"},             {"mieru", "Mieru"},        {"anytls", "AnyTLS"}};
  // Lower-casing first makes the lookup ignore case. An unlisted type only gets its first letter
  // raised, so "FOO" comes back as "Foo".
  std::string lower = base::ToLowerASCII(type);
  if (auto it = kNames.find(lower); it != kNames.end()) return it->second;
  // The empty type has to leave here, because the next step indexes the first character.
  if (lower.empty()) return lower;
  lower[0] = base::ToUpperASCII(lower.substr(0, 1))[0];
  return lower;
}

// The empty result means an unsupported type; CheckConfig uses it as its test for valid group
// types.
std::string GroupTypeName(std::string_view type) {
  if (type == "select") return "Selector";
  if (type == "url-test") return "URLTest";
  if (type == "fallback") return "Fallback";
  if (type == "load-balance") return "LoadBalance";
  return "";
}

base::Result<RuleDef> ParseRule(std::string_view line) {
  RuleDef r;
  r.text = base::TrimASCII(line);
  auto fields = SplitComma(r.text);
  r.type = base::ToUpperASCII(fields[0]);
  if (r.type == "AND" || r.type == "OR" || r.type == "NOT") {
    // Logical rules carry commas inside their parenthesised payload: the
    // target is the last field and the payload everything between.
    size_t first = r.text.find(','), last = r.text.rfind(',');
    // Equal positions mean a single comma, which leaves no room for both a payload and a target.
    // In "NOT,((DOMAIN,a.com)),DIRECT" the first and last commas enclose "((DOMAIN,a.com))", and
    // DIRECT is the target.
    if (first == std::string::npos || first == last)
      return base::Fail(base::Errorf("rules [{}] error: format invalid", r.text));
    r.payload = base::TrimASCII(std::string_view(r.text).substr(first + 1, last - first - 1));
    r.target = base::TrimASCII(std::string_view(r.text).substr(last + 1));
    return r;
  }
  // These types match without a payload, so the target sits in the second field and payload stays
  // empty.
  if (r.type == "MATCH" || r.type == "FINAL") {
    if (fields.size() < 2 || fields[1].empty())
      return base::Fail(base::Errorf("rules [{}] error: format invalid", r.text));
    r.target = fields[1];
    return r;
  }
  // "DOMAIN,,DIRECT" has three fields but fails here because its payload is empty.
  if (fields.size() < 3 || fields[1].empty() || fields[2].empty())
    return base::Fail(base::Errorf("rules [{}] error: format invalid", r.text));
  r.payload = fields[1];
  r.target = fields[2];
  // Options start at the fourth field; one other than no-resolve is passed over without an error.
  for (size_t i = 3; i < fields.size(); ++i) {
    if (fields[i] == "no-resolve") r.no_resolve = true;
  }
  return r;
}

std::vector<std::string> CheckConfig(const Config& cfg) {
  std::vector<std::string> problems;
  if (cfg.mode != "rule" && cfg.mode != "global" && cfg.mode != "direct")
    problems.push_back(fmt::format("invalid mode: {}", cfg.mode));
  // Port 0 passes, since it is the default of a listener that was not configured. A proxy's port
  // must be above 0.
  for (int p : {cfg.mixed_port, cfg.port, cfg.socks_port}) {
    if (p < 0 || p > 65535) problems.push_back(fmt::format("invalid port: {}", p));
  }

  // Proxies and groups share this set because members and rule targets refer to both by bare name;
  // a group named like a proxy is therefore a duplicate.
  std::set<std::string, std::less<>> names;
  for (size_t i = 0; i < cfg.proxies.size(); ++i) {
    const ProxyDef& p = cfg.proxies[i];
    std::string label = p.name.empty() ? fmt::format("proxy {}", i) : fmt::format("proxy {}", p.name);
    if (p.name.empty()) problems.push_back(fmt::format("proxy {}: missing name", i));
    if (p.type.empty()) problems.push_back(fmt::format("{}: missing type", label));
    if (!IsServerless(p.type)) {
      if (p.server.empty()) problems.push_back(fmt::format("{}: missing server", label));
      if (p.port <= 0 || p.port > 65535) problems.push_back(fmt::format("{}: missing port", label));
    }
    // The insert runs only for names that are neither empty nor built in, and doubles as the
    // duplicate test: second is false when the name was already there.
    if (!p.name.empty() && (IsBuiltinOutbound(p.name) || !names.insert(p.name).second))
      problems.push_back(fmt::format("{}: duplicate name", label));
  }

  // The pointers refer to elements of cfg.groups, which does not change during the check. For
  // duplicate names emplace keeps the first group.
  std::map<std::string, const GroupDef*, std::less<>> groups;
  for (const GroupDef& g : cfg.groups) {
    if (g.name.empty()) {
      problems.push_back("proxy group: missing name");
      continue;
    }
    if (IsBuiltinOutbound(g.name) || !names.insert(g.name).second)
      problems.push_back(fmt::format("proxy group {}: duplicate name", g.name));
    groups.emplace(g.name, &g);
    if (GroupTypeName(g.type).empty())
      problems.push_back(fmt::format("proxy group {}: unsupported group type: {}", g.name, g.type));
    if (g.proxies.empty()) problems.push_back(fmt::format("proxy group {}: `proxies` missing", g.name));
  }
  // A second pass, so that a group may list a group defined further down.
  for (const GroupDef& g : cfg.groups) {
    for (const std::string& member : g.proxies) {
      if (!IsBuiltinOutbound(member) && !names.contains(member))
        problems.push_back(fmt::format("proxy group {}: proxy '{}' not found", g.name, member));
    }
  }
  // A group that reaches itself through its members would never resolve.
  std::map<std::string, int, std::less<>> state;  // 1 visiting, 2 done
  // Depth-first walk over group members. With A listing B and B listing A, both are marked 1 when
  // A comes up again, which is the loop. A group reached twice by separate paths is already 2 by
  // then and is no loop.
  std::function<bool(const std::string&)> loops = [&](const std::string& name) {
    auto it = groups.find(name);
    // Proxies, built-in outbounds and unknown names have no members, so the walk ends at them.
    if (it == groups.end()) return false;
    int& st = state[name];
    if (st == 1) return true;
    if (st == 2) return false;
    st = 1;
    for (const auto& m : it->second->proxies) {
      if (loops(m)) return true;
    }
    state[name] = 2;
    return false;
  };
  for (const GroupDef& g : cfg.groups) {
    state.clear();
    if (loops(g.name)) {
      // The group named is where the walk began; it may only lead into the loop. One report is
      // enough, so the search stops here.
      problems.push_back(fmt::format("proxy group {}: loop detected", g.name));
      break;
    }
  }

  for (size_t i = 0; i < cfg.rules.size(); ++i) {
    const RuleDef& r = cfg.rules[i];
    if (!IsKnownRule(r.type)) {
      problems.push_back(fmt::format("rules[{}] [{}] error: unsupported rule type {}", i, r.text, r.type));
      // With an unknown type the payload and target have no known meaning, so their checks are
      // skipped.
      continue;
    }
    if ((r.type == "IP-CIDR" || r.type == "IP-CIDR6") && !ParseCIDR(r.payload))
      problems.push_back(fmt::format("rules[{}] [{}] error: invalid CIDR {}", i, r.text, r.payload));
    if (!IsBuiltinOutbound(r.target) && !names.contains(r.target))
      problems.push_back(fmt::format("rules[{}] [{}] error: proxy [{}] not found", i, r.text, r.target));
  }
  return problems;
}

}  // namespace velquora::standin

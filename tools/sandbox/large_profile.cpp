/*
 * Builds the profile as text in one pass: nodes, then groups, then rules. The node loop also
 * collects the quoted names into one list that each group line repeats, so the size grows with
 * nodes times groups. Output depends on the options alone, so equal options give equal text.
 */
#include "sandbox/large_profile.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velquora::sandbox {
namespace {

constexpr const char* kRegions[] = {"香港", "日本", "新加坡", "美国", "台湾", "韩国", "英国", "德国"};
constexpr const char* kLines[] = {"IPLC", "BGP", "专线", "中转", "直连"};
constexpr const char* kGroupNames[] = {"流媒体", "电报消息", "谷歌服务", "微软服务", "苹果服务",
                                       "游戏平台", "学术网站", "社交媒体", "购物网站", "漏网之鱼"};

// A JSON string also serves as a YAML double-quoted scalar, so quotes and backslashes in names or
// passwords cannot break the line.
std::string Quote(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace

std::string LargeProfileNodeName(int i) {
  // The leading number keeps names unique. The line changes once per round of the eight regions: i
  // = 41 gives "0042 日本 IPLC 41".
  return fmt::format("{:04d} {} {} {:02d}", i + 1, kRegions[i % std::size(kRegions)],
                     kLines[(i / 8) % std::size(kLines)], i % 97);
}

std::string LargeProfile(const LargeProfileOptions& o) {
  std::string out;
  // An estimate to limit regrowth, not a bound: 200 nodes, 12 groups and 3000 rules reserve
  // 240,000 bytes.
  out.reserve(static_cast<size_t>(o.nodes) * (120 + 30 * o.groups) + static_cast<size_t>(o.rules) * 48);
  out += "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\nproxies:\n";
  std::string names;
  names.reserve(static_cast<size_t>(o.nodes) * 30);
  for (int i = 0; i < o.nodes; ++i) {
    std::string name = Quote(LargeProfileNodeName(i));
    if (o.servers.empty()) {
      out += fmt::format("  - {{name: {}, type: socks5, server: 127.0.0.1, port: 1}}\n", name);
    } else {
      const NodeInfo& s = o.servers[static_cast<size_t>(i) % o.servers.size()];
      // The brace stays open so that credentials can follow.
      out += fmt::format("  - {{name: {}, type: {}, server: 127.0.0.1, port: {}", name, s.type, s.port);
      if (!s.user.empty()) out += fmt::format(", username: {}, password: {}", Quote(s.user), Quote(s.password));
      out += "}\n";
    }
    if (i > 0) names += ", ";
    names += name;
  }
  out += "proxy-groups:\n";
  out += fmt::format("  - {{name: \"节点选择\", type: select, proxies: [\"自动选择\", {}]}}\n", names);
  out += fmt::format("  - {{name: \"自动选择\", type: url-test, url: {}, interval: 300, tolerance: 50, proxies: [{}]}}\n",
                     Quote(o.test_url), names);
  // Two groups are already written, so 12 groups means ten here.
  for (int g = 2; g < o.groups; ++g) {
    std::string name = kGroupNames[(g - 2) % std::size(kGroupNames)];
    // Past the ten names the index is appended to avoid duplicates: g = 12 gives "流媒体12".
    if (g - 2 >= static_cast<int>(std::size(kGroupNames))) name += std::to_string(g);
    out += fmt::format("  - {{name: {}, type: select, proxies: [\"节点选择\", {}]}}\n", Quote(name), names);
  }
  out += "rules:\n";
  // Stops one short to leave room for the final MATCH, which counts towards o.rules.
  for (int r = 0; r + 1 < o.rules; ++r) {
    const char* target = r % 3 == 0 ? "DIRECT" : "节点选择";
    switch (r % 4) {
      case 0: out += fmt::format("  - DOMAIN-SUFFIX,site{}.example,{}\n", r, target); break;
      case 1: out += fmt::format("  - DOMAIN-KEYWORD,keyword{},{}\n", r, target); break;
      case 2: out += fmt::format("  - DOMAIN,host{}.example.net,{}\n", r, target); break;
      default: out += fmt::format("  - IP-CIDR,10.{}.{}.0/24,{},no-resolve\n", (r >> 8) & 255, r & 255, target); break;
    }
  }
  // Last: everything else through the selection, the sandbox's own services included.
  if (o.rules > 0) out += "  - MATCH,节点选择\n";
  return out;
}

}  // namespace velquora::sandbox

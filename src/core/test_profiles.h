// Profiles the supervisor and host tests (and the supervisor benchmark) hand
// to the core: one small valid profile with a node, a group and a rule, one
// with Chinese names and the ports a downloaded profile carries, and one the
// core refuses (a group naming a node that does not exist).
#pragma once

namespace velquora::core::test_profiles {

inline constexpr char kMinimal[] = R"(mode: rule
proxies:
  - {name: a, type: socks5, server: 127.0.0.1, port: 9}
proxy-groups:
  - {name: g, type: select, proxies: [a, DIRECT]}
rules:
  - MATCH,g
)";

inline constexpr char kDownloaded[] = R"(# a small profile
mixed-port: 7890
allow-lan: true
mode: rule
proxies:
  - {name: 香港 01, type: socks5, server: 127.0.0.1, port: 9}
proxy-groups:
  - name: 节点选择
    type: select
    proxies: [香港 01, DIRECT]
rules:
  - MATCH,节点选择
)";

inline constexpr char kRejected[] = R"(proxies:
  - {name: a, type: socks5, server: 127.0.0.1, port: 9}
proxy-groups:
  - {name: g, type: select, proxies: [a, nobody]}
)";

}  // namespace velquora::core::test_profiles

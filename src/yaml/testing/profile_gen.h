// Test support: deterministic generator of proxy profiles in the many
// shapes real ones take (block and flow proxies, comments, anchors and merge
// keys, quoting styles, CRLF, BOM, a flow root, odd "tun"/"dns" values,
// inbound listener sections, "proxies" and "dns" given as aliases).
// Used by the rewrite tests, the libyaml differential test, the fuzz seeds
// and the benchmark.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace velquora::yaml::testing {

enum class TUNForm { Absent, Mapping, ScalarTrue, Empty, Sequence };
enum class DNSForm { Absent, Mapping, EmptyNameserver, NoNameserver, Scalar };

struct ProfileOptions {
  uint32_t seed = 1;
  int proxies = 12;
  int groups = 3;
  int rules = 20;
  int names_per_group = 0;  // 0: every proxy
  bool flow_proxies = true;
  bool comments = true;
  bool anchors = true;
  bool crlf = false;
  bool bom = false;
  int indent = 2;
  bool indent_sequences = true;
  bool control_keys = true;  // profile sets its own ports and controller
  bool flow_root = false;
  bool with_proxies = true;
  bool stale_relay = false;  // a relay proxy from an earlier rewrite
  bool listeners = false;    // listeners, tunnels and the single inbounds
  bool alias_proxies = false;  // "proxies: *nodes" after an anchored list
  bool alias_dns = false;      // "dns: *dnsconf" after an anchored value
  TUNForm tun = TUNForm::Mapping;
  DNSForm dns = DNSForm::Mapping;
};

class ProfileGenerator {
 public:
  explicit ProfileGenerator(const ProfileOptions& o) : o_(o), rng_(o.seed) {}

  // A random mix of options for corpus member `seed`.
  static ProfileOptions Random(uint32_t seed) {
    std::mt19937 r(seed * 2654435761u + 7);
    auto coin = [&](int pct) { return static_cast<int>(r() % 100) < pct; };
    ProfileOptions o;
    o.seed = seed;
    o.proxies = 1 + static_cast<int>(r() % 15);
    o.groups = static_cast<int>(r() % 4);
    o.rules = static_cast<int>(r() % 25);
    o.flow_proxies = coin(50);
    o.comments = coin(70);
    o.anchors = coin(50);
    o.crlf = coin(15);
    o.bom = coin(10);
    o.indent = coin(70) ? 2 : 4;
    o.indent_sequences = coin(60);
    o.control_keys = coin(60);
    o.flow_root = coin(8);
    o.with_proxies = coin(90);
    o.stale_relay = coin(30);
    o.listeners = coin(30);
    o.alias_proxies = coin(25);
    o.alias_dns = coin(25);
    o.tun = static_cast<TUNForm>(r() % 5);
    o.dns = static_cast<DNSForm>(r() % 5);
    return o;
  }

  // The sections are written with plain newlines and converted afterwards, so line breaks inside
  // block scalars change too. The BOM goes in last because it must be the very first bytes.
  std::string Generate() {
    std::string out = o_.flow_root ? FlowRoot() : BlockRoot();
    if (o_.crlf) {
      std::string crlf;
      crlf.reserve(out.size() + out.size() / 20);
      for (char c : out) {
        if (c == '\n') crlf += '\r';
        crlf += c;
      }
      out.swap(crlf);
    }
    if (o_.bom) out.insert(0, "\xEF\xBB\xBF");
    return out;
  }

 private:
  // n must be positive, as it is used as a modulus.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  std::string Ind(int level) const { return std::string(static_cast<size_t>(level * o_.indent), ' '); }
  // At level 0 with an indent of 2 this gives two spaces, or none when sequences are not indented.
  std::string SeqInd(int level) const { return o_.indent_sequences ? Ind(level + 1) : Ind(level); }

  // Depends on the index alone, so groups can refer to a proxy by calling this again. The number
  // keeps names unique although the regions repeat: index 0 gives "香港 1 🚀" and index 7 gives "香港
  // 8".
  std::string ProxyName(int i) {
    static const char* kRegions[] = {"香港", "日本", "美国", "新加坡", "台湾", "HK", "JP"};
    return std::string(kRegions[i % 7]) + " " + std::to_string(i + 1) + (i % 5 == 0 ? " 🚀" : "");
  }

  // The name written in one of the three flow-safe scalar styles.
  std::string Styled(const std::string& s) {
    // The text is inserted without escaping, so it must not contain quotes, backslashes or flow
    // punctuation.
    switch (Pick(3)) {
      case 0: return s;
      case 1: return "'" + s + "'";
      default: return "\"" + s + "\"";
    }
  }

  // The leading space matters: a "#" directly after text would belong to the scalar.
  std::string Comment(const std::string& text) { return o_.comments ? " # " + text : ""; }

  // The type follows the index modulo 4. The passwords carry ":" and "#" inside quotes, where a
  // parser must read them as data.
  std::string ProxyFlow(int i) {
    static const char* kTypes[] = {"ss", "vmess", "trojan", "socks5"};
    std::string t = kTypes[i % 4];
    std::string s = "{name: " + Styled(ProxyName(i)) + ", type: " + t + ", server: s" +
                    std::to_string(i) + ".example.net, port: " + std::to_string(10000 + i);
    if (t == "ss") s += ", cipher: aes-256-gcm, password: \"p@ss:" + std::to_string(i) + "\"";
    if (t == "vmess") s += ", uuid: 2f6c0a1e-" + std::to_string(1000 + i) + ", alterId: 0, cipher: auto";
    if (t == "trojan") s += ", password: 'tr#" + std::to_string(i) + "', sni: cdn.example.net";
    s += ", udp: " + std::string(i % 2 ? "true" : "false") + "}";
    return s;
  }

  void ProxyBlock(std::string& out, int i, int level) {
    std::string pad = SeqInd(level);
    // Two more spaces line the remaining keys up with the text after the dash.
    std::string in = pad + "  ";
    out += pad + "- name: " + Styled(ProxyName(i)) + Comment("节点") + "\n";
    // Applies to proxies 4, 8, 12 and so on. This method runs for block proxies only, and in that
    // case Proxies has already written the &common anchor.
    if (o_.anchors && i > 0 && i % 4 == 0) {
      out += in + "<<: *common\n";
    }
    out += in + "type: ss\n";
    out += in + "server: s" + std::to_string(i) + ".example.net\n";
    out += in + "port: " + std::to_string(10000 + i) + "\n";
    // "|-" drops the final newline, so for proxy 4 the value is "multi", a line break and "line4".
    out += in + "password: |-\n" + in + "  multi\n" + in + "  line" + std::to_string(i) + "\n";
    out += in + "plugin-opts: {mode: websocket, host: \"h.example.net\"}\n";
  }

  void Proxies(std::string& out) {
    // In the alias form the list is stored under another key, and BlockRoot adds the "proxies"
    // alias after it.
    out += (o_.alias_proxies ? "x-nodes: &nodes" : "proxies:") + Comment("节点列表") + "\n";
    // This entry comes on top of the requested number of proxies, and no group lists it.
    if (o_.anchors && !o_.flow_proxies) {
      // anchor on a first proxy that later ones merge
      out += SeqInd(0) + "- &common\n" + SeqInd(0) + "  name: common-base\n" + SeqInd(0) +
             "  type: ss\n" + SeqInd(0) + "  server: base.example.net\n" + SeqInd(0) +
             "  port: 443\n" + SeqInd(0) + "  cipher: chacha20-ietf-poly1305\n";
    }
    for (int i = 0; i < o_.proxies; ++i) {
      // Puts comment lines between items, before proxies 3, 10, 17 and so on; blank lines follow
      // proxies 8, 17 and so on.
      if (o_.comments && i % 7 == 3) out += SeqInd(0) + "# 分组 " + std::to_string(i) + "\n";
      if (o_.flow_proxies) {
        out += SeqInd(0) + "- " + ProxyFlow(i) + "\n";
      } else {
        ProxyBlock(out, i, 0);
      }
      if (o_.comments && i % 9 == 8) out += "\n";
    }
    if (o_.stale_relay) {
      out += SeqInd(0) + "- {name: 内置DNS中转, type: socks5, server: old.example.net, port: 1080, udp: false}\n";
    }
  }

  void Groups(std::string& out) {
    out += "proxy-groups:\n";
    int per = o_.names_per_group > 0 ? std::min(o_.names_per_group, o_.proxies) : o_.proxies;
    for (int g = 0; g < o_.groups; ++g) {
      std::string pad = SeqInd(0);
      std::string in = pad + "  ";
      // The first group gets the name that the rules use as a target, so it is also written when
      // anchors are off under a different name only there.
      if (o_.anchors && g == 0) {
        out += pad + "- &g0\n" + in + "name: " + Styled("自动选择") + "\n";
      } else {
        out += pad + "- name: " + Styled("分组 " + std::to_string(g)) + "\n";
      }
      out += in + "type: " + std::string(g % 2 ? "select" : "url-test") + "\n";
      if (g % 2 == 0) {
        out += in + "url: 'http://www.gstatic.com/generate_204'\n" + in + "interval: 300\n";
      }
      if (g % 3 == 2) {
        std::string list;
        // Each group starts at another proxy and wraps round: with 12 proxies, group 2 starts at
        // index 2 and ends at index 1. With no proxies the max avoids a zero modulus here, and the
        // loop below does not run.
        int base = (g * 7) % std::max(1, o_.proxies);
        for (int k = 0; k < per; ++k) {
          if (k > 0) list += ", ";
          list += Styled(ProxyName((base + k) % o_.proxies));
        }
        out += in + "proxies: [" + list + "]\n";
      } else {
        out += in + "proxies:\n";
        int base = (g * 7) % std::max(1, o_.proxies);
        for (int k = 0; k < per; ++k) {
          out += in + (o_.indent_sequences ? "  " : "") + "- " +
                 Styled(ProxyName((base + k) % o_.proxies)) + "\n";
        }
      }
    }
  }

  void Rules(std::string& out) {
    static const char* kKinds[] = {"DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "IP-CIDR", "GEOIP", "DOMAIN"};
    out += "rules:" + Comment("规则") + "\n";
    for (int i = 0; i < o_.rules; ++i) {
      int k = i % 5;
      std::string target = i % 3 == 0 ? "DIRECT" : (i % 3 == 1 ? "自动选择" : "REJECT");
      std::string v;
      switch (k) {
        case 0: v = "d" + std::to_string(i) + ".example.com"; break;
        case 1: v = "kw" + std::to_string(i); break;
        case 2: v = "10." + std::to_string(i % 250) + "." + std::to_string(i / 250 % 250) + ".0/24"; break;
        case 3: v = "CN"; break;
        default: v = "host" + std::to_string(i) + ".example.org"; break;
      }
      std::string rule = std::string(kKinds[k]) + "," + v + "," + target;
      if (k == 2) rule += ",no-resolve";
      out += SeqInd(0) + "- " + (i % 11 == 5 ? "'" + rule + "'" : rule) + "\n";
    }
    // Written outside the loop, so the list has an entry even when zero rules are asked for.
    out += SeqInd(0) + "- MATCH,自动选择\n";
  }

  void TUN(std::string& out) {
    switch (o_.tun) {
      case TUNForm::Absent: return;
      case TUNForm::Mapping:
        out += "tun:\n" + Ind(1) + "enable: true" + Comment("用户打开") + "\n" + Ind(1) +
               "stack: system\n" + Ind(1) + "dns-hijack:\n" + SeqInd(1) + "- 198.18.0.2:53\n";
        return;
      case TUNForm::ScalarTrue: out += "tun: true\n"; return;
      case TUNForm::Empty: out += "tun:\n"; return;
      case TUNForm::Sequence: out += "tun: [enable]\n"; return;
    }
  }

  void DNS(std::string& out) {
    std::string d = o_.alias_dns ? "x-dns: &dnsconf" : "dns:";
    switch (o_.dns) {
      case DNSForm::Absent: return;
      case DNSForm::Mapping:
        out += d + "\n" + Ind(1) + "enable: false\n" + Ind(1) + "ipv6: false\n" + Ind(1) +
               "enhanced-mode: fake-ip\n" + Ind(1) + "nameserver:\n" + SeqInd(1) + "- 114.114.114.114\n" +
               SeqInd(1) + "- https://dns.alidns.com/dns-query\n" + Ind(1) +
               "fallback: [tls://8.8.4.4:853, 'https://1.1.1.1/dns-query']\n";
        return;
      case DNSForm::EmptyNameserver:
        out += d + "\n" + Ind(1) + "enable: true\n" + Ind(1) + "nameserver:\n" + Ind(1) + "listen: 0.0.0.0:53\n";
        return;
      case DNSForm::NoNameserver:
        out += d + " {enable: false, ipv6: true, listen: '[::]:1053'}\n";
        return;
      case DNSForm::Scalar: out += d + " ~\n"; return;
    }
  }

  void Listeners(std::string& out) {
    out += "listeners:" + Comment("局域网入站") + "\n" + SeqInd(0) + "- name: lan-socks\n" + SeqInd(0) +
           "  type: socks\n" + SeqInd(0) + "  port: 10808\n" + SeqInd(0) + "  listen: 0.0.0.0\n";
    out += "tunnels: [tcp/udp,0.0.0.0:6553,114.114.114.114:53,DIRECT]\n";
    out += "ss-config: ss://AEAD_CHACHA20_POLY1305:password@:8388\n";
    out += "vmess-config: vmess://1:9d0cb9d0-964f-4ef6-897d-6c6b3ccf9e68@:9999\n";
    out += "tuic-server:\n" + Ind(1) + "enable: true\n" + Ind(1) + "listen: 0.0.0.0:10443\n";
  }
  std::string BlockRoot() {
    std::string out;
    if (o_.comments) out += "# 由服务生成的配置\n# 更新时间: 2026-01-01\n\n";
    if (o_.control_keys) {
      out += "port: 7890\nsocks-port: 7891\n";
      out += "allow-lan: true" + Comment("局域网") + "\n";
      out += "mode: rule\nlog-level: info\n";
      out += "external-controller: 0.0.0.0:9090\nexternal-ui: dashboard\nsecret: \"\"\n";
    } else {
      out += "mode: Rule\nlog-level: warning\nipv6: false\n";
    }
    if (o_.anchors) out += "x-shared: &shared {interval: 300, tolerance: 50}\n";
    if (o_.listeners) Listeners(out);
    TUN(out);
    DNS(out);
    if (o_.alias_dns && o_.dns != DNSForm::Absent) out += "dns: *dnsconf\n";
    if (o_.comments) out += "\n";
    if (o_.with_proxies) Proxies(out);
    if (o_.alias_proxies && o_.with_proxies) out += "proxies: *nodes\n";
    if (o_.comments) out += "\n";
    if (o_.groups > 0 && o_.with_proxies) Groups(out);
    Rules(out);
    if (o_.anchors) out += "last-ref: *shared\n";
    return out;
  }

  std::string FlowRoot() {
    std::string out = "{mode: rule, port: 7890, 'allow-lan': true,\n";
    if (o_.with_proxies) {
      out += " proxies: [";
      for (int i = 0; i < o_.proxies; ++i) {
        if (i > 0) out += ",\n   ";
        out += ProxyFlow(i);
      }
      out += "],\n";
    }
    switch (o_.tun) {
      case TUNForm::ScalarTrue: out += " tun: true,\n"; break;
      case TUNForm::Mapping: out += " tun: {enable: true, stack: system},\n"; break;
      default: break;
    }
    if (o_.dns == DNSForm::EmptyNameserver) out += " dns: {nameserver: },\n";
    out += " rules: [MATCH,DIRECT]}" + Comment("结尾") + "\n";
    return out;
  }

  ProfileOptions o_;
  std::mt19937 rng_;
};

}  // namespace velquora::yaml::testing

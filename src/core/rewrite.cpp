#include "core/rewrite.h"

#include "core/errors.h"
#include "yaml/editor.h"
#include "yaml/yaml.h"

namespace velquora::core {

namespace {

// White space as the profile's producers understand it: ASCII space and
// controls, plus NEL and no-break space.
bool IsBlank(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
    if (c == '\xC2' && i + 1 < s.size() && (s[i + 1] == '\x85' || s[i + 1] == '\xA0')) {
      ++i;
      continue;
    }
    return false;
  }
  return true;
}

// Sections of the core's configuration that open listening sockets of their
// own: inbound listeners of any protocol, port forwarding tunnels, and the
// older single-protocol inbounds. The core must listen on the controller and
// the mixed port only.
constexpr std::string_view kListenerSections[] = {"listeners", "tunnels", "ss-config",
                                                   "vmess-config", "tuic-server"};

// Takes `key` out of `map`. Where a "<<" merge would still bring it in, the
// key stays with an empty value instead, which overrides the merge.
void Drop(yaml::Editor& ed, yaml::Node* map, std::string_view key) {
  ed.Remove(map, key);
  const yaml::Node* merged = yaml::Resolve(yaml::Get(map, key));
  if (merged == nullptr) return;
  if (merged->kind == yaml::Kind::Sequence) {
    ed.Set(map, key, ed.NewSequence());
  } else if (merged->kind == yaml::Kind::Mapping) {
    ed.Set(map, key, ed.NewMapping());
  } else {
    ed.SetString(map, key, "");
  }
}

// Puts the relay proxy at the end of "proxies", dropping earlier copies. An
// alias there ("proxies: *nodes") becomes a copy of the user's list.
void AppendRelayProxy(yaml::Editor& ed, yaml::Node* root, const DNSRelayOptions& relay) {
  yaml::Node* proxies = ed.Editable(root, "proxies");
  if (proxies == nullptr || proxies->kind != yaml::Kind::Sequence) {
    proxies = ed.NewSequence();
    ed.Set(root, "proxies", proxies);
  }
  ed.RemoveItems(proxies, [](const yaml::Node* item) {
    if (item->kind != yaml::Kind::Mapping) return false;
    const yaml::Node* name = yaml::Editor::Find(item, "name");
    return name != nullptr && name->kind == yaml::Kind::Scalar && name->value == kRelayProxyName;
  });
  yaml::Node* p = ed.NewMapping();
  ed.SetString(p, "name", kRelayProxyName);
  ed.SetString(p, "type", "socks5");
  ed.SetString(p, "server", relay.Server);
  ed.SetInt(p, "port", relay.Port);
  if (!relay.User.empty()) {
    ed.SetString(p, "username", relay.User);
    ed.SetString(p, "password", relay.Pass);
  }
  ed.SetBool(p, "udp", false);
  ed.Append(proxies, p);
}

}  // namespace

base::Result<std::string> Rewrite(std::string_view profile, const std::string& controller,
                                  const std::string& secret, int mixed_port,
                                  const TUNOptions* tun, const DNSRelayOptions* relay) {
  if (IsBlank(profile)) return base::Fail(ErrEmptyProfile());
  auto tree = yaml::Parse(profile);
  if (!tree) return base::Fail(base::Errorf("core: 订阅配置不是合法 YAML: {}", tree.error()));
  yaml::Node* root = tree->mutable_root();
  if (root == nullptr || root->kind != yaml::Kind::Mapping) {
    return base::Fail(base::Error("core: 订阅内容不是 Clash 配置（拉取时是否漏了 flag=meta？）"));
  }

  yaml::Editor ed(*tree);
  ed.SetString(root, "external-controller", controller);
  ed.SetString(root, "secret", secret);
  ed.SetString(root, "external-controller-unix", "");
  ed.SetString(root, "external-controller-tls", "");
  ed.SetString(root, "external-controller-pipe", "");
  ed.SetString(root, "external-ui", "");
  ed.SetString(root, "external-ui-url", "");

  ed.SetInt(root, "mixed-port", mixed_port);
  ed.SetInt(root, "port", 0);
  ed.SetInt(root, "socks-port", 0);
  ed.SetInt(root, "redir-port", 0);
  ed.SetInt(root, "tproxy-port", 0);

  for (std::string_view key : kListenerSections) Drop(ed, root, key);

  ed.SetBool(root, "allow-lan", false);
  ed.SetString(root, "bind-address", "127.0.0.1");

  // The DNS server the profile may open on any address. An aliased "dns" is
  // copied first, so the anchored node elsewhere stays as written.
  if (const yaml::Node* d = yaml::Resolve(yaml::Editor::Find(root, "dns"));
      yaml::IsMapping(d) && yaml::Get(d, "listen") != nullptr) {
    Drop(ed, ed.Editable(root, "dns"), "listen");
  }

  yaml::Node* t = ed.EnsureMapping(root, "tun");
  if (tun == nullptr) {
    ed.SetBool(t, "enable", false);
  } else {
    ed.SetBool(t, "enable", true);
    ed.SetBool(t, "auto-route", true);
    ed.SetBool(t, "auto-detect-interface", true);
    ed.SetString(t, "device", "");
    ed.SetString(t, "stack", tun->Stack.empty() ? "gvisor" : tun->Stack);
    ed.SetStrings(t, "dns-hijack",
                  tun->DNSHijack.empty() ? std::vector<std::string>{"any:53"} : tun->DNSHijack);
  }

  if (relay != nullptr && !relay->Server.empty() && relay->Port > 0 && !relay->DNS.empty()) {
    AppendRelayProxy(ed, root, *relay);
    yaml::Node* dns = ed.EnsureMapping(root, "dns");
    ed.SetBool(dns, "enable", true);
    if (yaml::Editor::Find(dns, "nameserver") == nullptr) {
      ed.SetStrings(dns, "nameserver", {"223.5.5.5", "119.29.29.29"});
    }
    ed.SetStrings(dns, "proxy-server-nameserver",
                  {"tcp://" + relay->DNS + "#" + std::string(kRelayProxyName)});
  }

  auto out = ed.Render();
  if (!out) return base::Fail(base::Errorf("core: 序列化配置失败: {}", out.error()));
  return std::move(*out);
}

}  // namespace velquora::core

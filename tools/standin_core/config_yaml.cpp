// Reading the configuration from YAML with the project's yaml module.
#include <algorithm>

#include "base/ascii.h"
#include "standin_core/config.h"
#include "yaml/yaml.h"

namespace velquora::standin {

namespace {

// Reads an optional key into `out`, noting a value of the wrong kind.
void ReadString(const yaml::Node* map, std::string_view key, std::string* out,
                std::vector<std::string>* problems, std::string_view where = "") {
  const yaml::Node* n = yaml::Get(map, key);
  // An absent or null key leaves `out` alone, which is how the defaults in the Config structs
  // survive, such as mode "rule". The other readers follow the same rule.
  if (yaml::IsNull(n)) return;
  if (auto v = yaml::AsString(n); v && yaml::IsScalar(yaml::Resolve(n))) {
    *out = *v;
    return;
  }
  problems->push_back(fmt::format("{}{}: not a string", where, key));
}

// Accepts a YAML integer or a string made up only of digits. The string is limited to nine digits,
// at most 999999999, so std::stoi cannot overflow an int; a quoted "-1" is refused because of its
// sign.
void ReadInt(const yaml::Node* map, std::string_view key, int* out, std::vector<std::string>* problems,
             std::string_view where = "") {
  const yaml::Node* n = yaml::Get(map, key);
  if (yaml::IsNull(n)) return;
  auto v = yaml::AsInt(n);
  if (!v) {
    // Ports written as quoted strings ("7890") are common in profiles.
    if (auto s = yaml::AsString(n); s && !s->empty() && s->size() < 10 &&
                                    std::all_of(s->begin(), s->end(), base::IsDigit)) {
      *out = std::stoi(*s);
      return;
    }
    problems->push_back(fmt::format("{}{}: not an integer", where, key));
    return;
  }
  // Keeps the cast to int below within range. Whether a port fits 0 to 65535 is decided later by
  // CheckConfig.
  if (*v < -1'000'000 || *v > 1'000'000) {
    problems->push_back(fmt::format("{}{}: out of range", where, key));
    return;
  }
  *out = static_cast<int>(*v);
}

void ReadBool(const yaml::Node* map, std::string_view key, bool* out, std::vector<std::string>* problems,
              std::string_view where = "") {
  const yaml::Node* n = yaml::Get(map, key);
  if (yaml::IsNull(n)) return;
  if (auto v = yaml::AsBool(n)) {
    *out = *v;
    return;
  }
  problems->push_back(fmt::format("{}{}: not a boolean", where, key));
}

// Replaces the whole list or nothing: when the value cannot be read as strings, `out` keeps what
// it had.
void ReadStrings(const yaml::Node* map, std::string_view key, std::vector<std::string>* out,
                 std::vector<std::string>* problems, std::string_view where = "") {
  const yaml::Node* n = yaml::Get(map, key);
  if (yaml::IsNull(n)) return;
  if (auto v = yaml::AsStrings(n)) {
    *out = std::move(*v);
    return;
  }
  problems->push_back(fmt::format("{}{}: not a list of strings", where, key));
}

// The list under `key`, resolved; a value that is there but no list is noted
// and reads as empty.
const yaml::Node* ListAt(const yaml::Node* root, std::string_view key, std::vector<std::string>* problems) {
  const yaml::Node* n = yaml::Get(root, key);
  // Resolving comes before the kind test, so an alias that points to a list counts as a list.
  if (!yaml::IsNull(n) && !yaml::IsSequence(yaml::Resolve(n)))
    problems->push_back(fmt::format("{}: not a list", key));
  return yaml::Resolve(n);
}

// Hands each mapping of the list under `key` to read(mapping, where), where
// is the prefix of its problems ("proxy 3: "); an item that is no mapping is
// noted and passed over, so the items after it still count.
template <typename Read>
void ReadMappings(const yaml::Node* root, std::string_view key, std::string_view item_name,
                  std::vector<std::string>* problems, Read read) {
  size_t index = 0;
  for (const yaml::Node* item : yaml::Items(ListAt(root, key, problems))) {
    // The index advances before the item's kind is known, so the number in a message is the item's
    // position in the YAML list, counted from 0, even after skipped items.
    std::string where = fmt::format("{} {}: ", item_name, index++);
    const yaml::Node* m = yaml::Resolve(item);
    if (!yaml::IsMapping(m)) {
      problems->push_back(where + "not a mapping");
      continue;
    }
    // `where` is a local string, so the reader may use its view only during this call.
    read(m, where);
  }
}

}  // namespace

// `problems` must not be null, as the readers append to it directly. A returned Config does not
// mean a usable one: the caller has to look at `problems` and run CheckConfig as well.
base::Result<Config> ParseConfig(std::string_view text, std::vector<std::string>* problems) {
  auto tree = yaml::Parse(text);
  if (!tree) return base::Fail(tree.error());
  // The node pointers used from here on come from `tree`, which therefore has to live until the
  // function returns.
  const yaml::Node* root = tree->root();
  if (root && yaml::IsNull(root)) return Config{};  // an empty file is an empty configuration
  // Without a mapping there are no keys to read, so this is a failure rather than an entry in
  // `problems`.
  if (!yaml::IsMapping(root)) return base::Fail(base::Error("configuration is not a YAML mapping"));

  Config cfg;
  ReadString(root, "external-controller", &cfg.external_controller, problems);
  ReadString(root, "secret", &cfg.secret, problems);
  ReadInt(root, "mixed-port", &cfg.mixed_port, problems);
  ReadInt(root, "port", &cfg.port, problems);
  ReadInt(root, "socks-port", &cfg.socks_port, problems);
  ReadBool(root, "allow-lan", &cfg.allow_lan, problems);
  ReadString(root, "bind-address", &cfg.bind_address, problems);
  ReadString(root, "mode", &cfg.mode, problems);
  // CheckConfig compares the mode with lower-case words, so "Rule" in a profile is accepted only
  // because of this step.
  cfg.mode = base::ToLowerASCII(cfg.mode);
  ReadString(root, "log-level", &cfg.log_level, problems);
  cfg.log_level = base::ToLowerASCII(cfg.log_level);

  ReadMappings(root, "proxies", "proxy", problems, [&](const yaml::Node* m, std::string_view where) {
    ProxyDef p;
    ReadString(m, "name", &p.name, problems, where);
    ReadString(m, "type", &p.type, problems, where);
    // IsServerless and the other comparisons expect lower case; "DIRECT" as a type would otherwise
    // be asked for a server and a port.
    p.type = base::ToLowerASCII(p.type);
    ReadString(m, "server", &p.server, problems, where);
    ReadInt(m, "port", &p.port, problems, where);
    ReadString(m, "username", &p.username, problems, where);
    ReadString(m, "password", &p.password, problems, where);
    // The proxy is kept even when some of its fields could not be read. Its name then still counts
    // when CheckConfig looks up group members and rule targets, which avoids follow-on "not found"
    // messages.
    cfg.proxies.push_back(std::move(p));
  });

  ReadMappings(root, "proxy-groups", "proxy group", problems, [&](const yaml::Node* m, std::string_view where) {
    GroupDef g;
    ReadString(m, "name", &g.name, problems, where);
    ReadString(m, "type", &g.type, problems, where);
    // GroupTypeName knows only the lower-case spellings.
    g.type = base::ToLowerASCII(g.type);
    ReadStrings(m, "proxies", &g.proxies, problems, where);
    ReadString(m, "url", &g.url, problems, where);
    // Where these keys are missing, the group keeps the defaults of GroupDef: an interval of 300
    // s, a timeout of 5000 ms and a tolerance of 0.
    ReadInt(m, "interval", &g.interval_s, problems, where);
    ReadInt(m, "timeout", &g.timeout_ms, problems, where);
    ReadInt(m, "tolerance", &g.tolerance_ms, problems, where);
    cfg.groups.push_back(std::move(g));
  });

  // Rules are plain strings, not mappings, so they need their own loop instead of ReadMappings.
  // The index must advance on each path, including the early continue.
  size_t index = 0;
  for (const yaml::Node* item : yaml::Items(ListAt(root, "rules", problems))) {
    auto line = yaml::AsString(item);
    if (!line) {
      problems->push_back(fmt::format("rules[{}]: not a string", index++));
      continue;
    }
    auto rule = ParseRule(*line);
    if (!rule) {
      // A malformed rule is reported and left out while the rest keep their order. The rule
      // numbers in CheckConfig thus count the rules that were kept, not the lines of the YAML
      // list.
      problems->push_back(rule.error().text());
    } else {
      cfg.rules.push_back(std::move(*rule));
    }
    ++index;
  }

  const yaml::Node* tun = yaml::Get(root, "tun");
  // An absent or null section falls through both branches and leaves the tun defaults, with enable
  // false.
  if (yaml::IsMapping(yaml::Resolve(tun))) {
    const yaml::Node* t = yaml::Resolve(tun);
    ReadBool(t, "enable", &cfg.tun.enable, problems, "tun.");
    ReadString(t, "device", &cfg.tun.device, problems, "tun.");
    ReadString(t, "stack", &cfg.tun.stack, problems, "tun.");
    ReadStrings(t, "dns-hijack", &cfg.tun.dns_hijack, problems, "tun.");
    ReadBool(t, "auto-route", &cfg.tun.auto_route, problems, "tun.");
    ReadBool(t, "auto-detect-interface", &cfg.tun.auto_detect_interface, problems, "tun.");
  } else if (!yaml::IsNull(tun)) {
    problems->push_back("tun: not a mapping");
  }

  const yaml::Node* dns = yaml::Get(root, "dns");
  if (yaml::IsMapping(yaml::Resolve(dns))) {
    const yaml::Node* d = yaml::Resolve(dns);
    // Set for any mapping, even an empty one, so that a section without "enable" can be told from
    // no section at all.
    cfg.dns.present = true;
    ReadBool(d, "enable", &cfg.dns.enable, problems, "dns.");
    ReadStrings(d, "nameserver", &cfg.dns.nameserver, problems, "dns.");
    ReadStrings(d, "proxy-server-nameserver", &cfg.dns.proxy_server_nameserver, problems, "dns.");
  } else if (!yaml::IsNull(dns)) {
    problems->push_back("dns: not a mapping");
  }
  return cfg;
}

}  // namespace velquora::standin

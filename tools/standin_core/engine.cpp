#include "standin_core/engine.h"

#include <algorithm>
#include <chrono>

#include "base/ascii.h"
#include "standin_core/delay.h"
#include "standin_core/log_line.h"
#include "standin_core/rules.h"

namespace velquora::standin {

namespace {

constexpr size_t kHistoryLength = 10;

std::string NowRfc3339() { return Rfc3339Utc(std::chrono::system_clock::now(), false); }

std::string RuleTypeName(std::string_view type) {
  if (type == "DOMAIN") return "Domain";
  if (type == "DOMAIN-SUFFIX") return "DomainSuffix";
  if (type == "DOMAIN-KEYWORD") return "DomainKeyword";
  if (type == "IP-CIDR") return "IPCIDR";
  if (type == "IP-CIDR6") return "IPCIDR6";
  if (type == "MATCH" || type == "FINAL") return "Match";
  return std::string(type);
}

Outbound::Kind KindOf(std::string_view type) {
  if (type == "socks5") return Outbound::Kind::Socks5;
  if (type == "http") return Outbound::Kind::HTTP;
  if (type == "direct") return Outbound::Kind::Direct;
  if (type == "reject") return Outbound::Kind::Reject;
  return Outbound::Kind::Unsupported;
}

}  // namespace

// Returns the index of the live member with the lowest positive delay. With delays 120, 90, 90,
// all alive, it returns 1, because the strict comparison keeps the earlier of two equals.
size_t PickFastest(const std::vector<MemberState>& members) {
  std::optional<size_t> best;
  for (size_t i = 0; i < members.size(); ++i) {
    const auto& m = members[i];
    if (!m.alive || !m.delay || *m.delay <= 0) continue;
    if (!best || *m.delay < *members[*best].delay) best = i;
  }
  // Nothing measured yet: an untested live member beats a dead one.
  return best ? *best : PickFirstAlive(members);
}

size_t PickFirstAlive(const std::vector<MemberState>& members) {
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].alive) return i;
  }
  // Index 0 is also the answer when no member is alive or the list is empty, so a caller must rule
  // out an empty list before indexing with it.
  return 0;
}

const base::Error& Engine::NotFound() {
  static const base::Error e = base::Error::Sentinel("resource not found");
  return e;
}
const base::Error& Engine::NotSelector() {
  static const base::Error e = base::Error::Sentinel("Must be a Selector");
  return e;
}
const base::Error& Engine::NotMember() {
  static const base::Error e = base::Error::Sentinel("Selector update error: not found");
  return e;
}

Engine::Engine(const Config& cfg) : mode_(cfg.mode), rules_(cfg.rules) {
  auto builtin = [&](const std::string& name, Outbound::Kind kind, const std::string& type_name) {
    Leaf leaf;
    leaf.out.kind = kind;
    leaf.out.name = name;
    leaf.out.type = type_name;
    leaf.type_name = type_name;
    leaves_.emplace(name, std::move(leaf));
    order_.push_back(name);
  };
  builtin("DIRECT", Outbound::Kind::Direct, "Direct");
  builtin("REJECT", Outbound::Kind::Reject, "Reject");
  builtin("REJECT-DROP", Outbound::Kind::Reject, "RejectDrop");
  builtin("PASS", Outbound::Kind::Direct, "Pass");
  builtin("COMPATIBLE", Outbound::Kind::Direct, "Compatible");

  std::vector<std::string> global_all = {"DIRECT", "REJECT"};
  for (const GroupDef& def : cfg.groups) {
    Group g{def, GroupTypeName(def.type), def.proxies.empty() ? "" : def.proxies.front()};
    groups_.emplace(def.name, std::move(g));
    order_.push_back(def.name);
    global_all.push_back(def.name);
  }
  for (const ProxyDef& p : cfg.proxies) {
    Leaf leaf;
    leaf.out = Outbound{KindOf(p.type), p.name, p.type, p.server, p.port, p.username, p.password};
    leaf.type_name = ProxyTypeName(p.type);
    // A node this program cannot speak never carries traffic.
    leaf.alive = leaf.out.kind != Outbound::Kind::Unsupported;
    leaves_.emplace(p.name, std::move(leaf));
    order_.push_back(p.name);
    global_all.push_back(p.name);
  }
  GroupDef global{.name = "GLOBAL", .type = "select", .proxies = global_all};
  groups_.emplace("GLOBAL", Group{global, "Selector", "DIRECT"});
  order_.push_back("GLOBAL");
}

std::string Engine::mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

// Accepts any letter case but stores lower case, since Resolve compares with lower-case words. An
// unknown mode fails before the stored one is touched.
base::Status Engine::SetMode(const std::string& mode_in) {
  std::string mode = base::ToLowerASCII(mode_in);
  if (mode != "rule" && mode != "global" && mode != "direct")
    return base::Fail(base::Errorf("invalid mode {}", mode_in));
  std::lock_guard lock(mu_);
  mode_ = mode;
  return base::Ok();
}

base::Status Engine::Select(const std::string& group, const std::string& member) {
  std::lock_guard lock(mu_);
  auto it = groups_.find(group);
  // A plain node exists but has nothing to select, so it gets a different error from an unknown
  // name.
  if (it == groups_.end()) return base::Fail(leaves_.contains(group) ? NotSelector() : NotFound());
  Group& g = it->second;
  if (g.type_name != "Selector") return base::Fail(NotSelector());
  const auto& all = g.def.proxies;
  // Only names from the group's own list are stored, so a selection made here is always a listed
  // member.
  if (std::find(all.begin(), all.end(), member) == all.end()) return base::Fail(NotMember());
  g.selected = member;
  return base::Ok();
}

bool Engine::Has(const std::string& name) const {
  std::lock_guard lock(mu_);
  return leaves_.contains(name) || groups_.contains(name);
}

std::string Engine::Now(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = groups_.find(name);
  return it == groups_.end() ? "" : NowLocked(it->second);
}

// Judges a member by the leaf it leads to, so a nested group counts with the health of its current
// node. The delay is the latest one recorded; after a failed test that is 0, which PickFastest
// skips.
MemberState Engine::StateLocked(const std::string& name) const {
  std::vector<std::string> chain;
  const Leaf* leaf = ResolveNameLocked(name, &chain);
  if (!leaf) return MemberState{false, std::nullopt};
  MemberState st{leaf->alive, std::nullopt};
  if (!leaf->history.empty()) st.delay = leaf->history.back().second;
  return st;
}

// A Selector returns its stored choice, while other groups compute one from their members' states
// on each call. StateLocked may come back here through ResolveNameLocked when groups are nested.
std::string Engine::NowLocked(const Group& g) const {
  if (g.def.proxies.empty()) return "";
  if (g.type_name == "Selector") return g.selected;
  std::vector<MemberState> states;
  for (const auto& m : g.def.proxies) {
    // A member that is this group again (a loop) counts as dead.
    states.push_back(m == g.def.name ? MemberState{false, std::nullopt} : StateLocked(m));
  }
  // URLTest compares delays; the remaining group types take the first live member in list order,
  // so [dead, alive] gives the second.
  size_t i = g.type_name == "URLTest" ? PickFastest(states) : PickFirstAlive(states);
  return g.def.proxies[i];
}

// Follows names from group to group until one is a leaf, appending each to chain, outermost first.
// Returns null for an unknown name, an empty group or after 32 steps, which ends a loop of groups.
// The pointer refers into leaves_, so use it only while mu_ is held.
const Engine::Leaf* Engine::ResolveNameLocked(const std::string& name, std::vector<std::string>* chain) const {
  std::string current = name;
  for (int depth = 0; depth < 32; ++depth) {
    chain->push_back(current);
    if (auto leaf = leaves_.find(current); leaf != leaves_.end()) return &leaf->second;
    auto group = groups_.find(current);
    if (group == groups_.end()) return nullptr;
    current = NowLocked(group->second);
    if (current.empty()) return nullptr;
  }
  return nullptr;
}

Engine::Route Engine::Resolve(const std::string& host) const {
  std::lock_guard lock(mu_);
  Route route;
  auto finish = [&](const std::string& target) {
    std::vector<std::string> chain;
    const Leaf* leaf = ResolveNameLocked(target, &chain);
    if (!leaf) {
      // Unreachable after CheckConfig; fail closed rather than leak traffic.
      route.out = leaves_.at("REJECT").out;
      route.chains = {"REJECT"};
      return;
    }
    route.out = leaf->out;
    // Reversed so that the leaf comes first: the walk 节点选择, 香港 01 is reported as 香港 01, 节点选择.
    route.chains.assign(chain.rbegin(), chain.rend());
  };
  if (mode_ == "direct") {
    finish("DIRECT");
    return route;
  }
  if (mode_ == "global") {
    finish("GLOBAL");
    return route;
  }
  for (const RuleDef& rule : rules_) {
    // Rules are tried in order and the first match wins. A rule that targets PASS decides nothing,
    // so the search goes on with the next one.
    if (rule.target == "PASS" || !RuleMatches(rule, host)) continue;
    route.rule = RuleTypeName(rule.type);
    route.rule_payload = rule.payload;
    finish(rule.target);
    return route;
  }
  // With no matching rule the connection goes direct, and rule and rule_payload keep their
  // defaults, as they do in direct and global mode.
  finish("DIRECT");
  return route;
}

// Stores a failure as delay 0 and marks the leaf dead; a later success revives it. Only the newest
// ten entries are kept.
void Engine::RecordLocked(Leaf& leaf, std::optional<int> delay) {
  leaf.alive = delay.has_value() && *delay > 0;
  leaf.history.emplace_back(NowRfc3339(), delay.value_or(0));
  while (leaf.history.size() > kHistoryLength) leaf.history.pop_front();
}

base::Result<int> Engine::TestDelay(const std::string& name, const std::string& url,
                                    std::chrono::milliseconds timeout, const Waker* waker) {
  Outbound out;
  std::string leaf_name;
  {
    std::lock_guard lock(mu_);
    std::vector<std::string> chain;
    const Leaf* leaf = ResolveNameLocked(name, &chain);
    if (!leaf) return base::Fail(NotFound());
    out = leaf->out;
    leaf_name = chain.back();
  }
  // A URL we cannot use says nothing about the node: no history for it.
  auto parsed = ParseHTTPURL(url);
  if (!parsed) return base::Fail(parsed.error());
  base::Result<int> result = MeasureDelay(out, *parsed, timeout, waker);
  if (!result && base::Is(result.error(), base::Canceled())) return result;  // shutting down
  {
    std::lock_guard lock(mu_);
    auto it = leaves_.find(leaf_name);
    // Built-in outbounds keep no history: DIRECT is always there.
    if (it != leaves_.end() && !IsBuiltinOutbound(leaf_name))
      RecordLocked(it->second, result ? std::optional<int>(*result) : std::nullopt);
  }
  return result;
}

// Returns copies of the groups that choose for themselves, in configuration order, so the caller
// can use them without the lock.
std::vector<GroupDef> Engine::AutoGroups() const {
  std::lock_guard lock(mu_);
  std::vector<GroupDef> out;
  for (const auto& name : order_) {
    auto it = groups_.find(name);
    if (it != groups_.end() && it->second.type_name != "Selector") out.push_back(it->second.def);
  }
  return out;
}

// The name must be a known leaf or group: at() throws for any other. ProxiesJson takes names from
// order_, and ProxyJson checks first.
nlohmann::json Engine::EntryLocked(const std::string& name) const {
  nlohmann::json e;
  e["name"] = name;
  auto history = nlohmann::json::array();
  if (auto leaf = leaves_.find(name); leaf != leaves_.end()) {
    e["type"] = leaf->second.type_name;
    e["alive"] = leaf->second.alive;
    for (const auto& [time, delay] : leaf->second.history) history.push_back({{"time", time}, {"delay", delay}});
    e["history"] = std::move(history);
    e["udp"] = false;
    return e;
  }
  const Group& g = groups_.at(name);
  e["type"] = g.type_name;
  e["now"] = NowLocked(g);
  e["all"] = g.def.proxies;
  // A group shows the health of the node it currently uses.
  std::vector<std::string> chain;
  const Leaf* leaf = ResolveNameLocked(name, &chain);
  e["alive"] = leaf ? leaf->alive : false;
  if (leaf) {
    for (const auto& [time, delay] : leaf->history) history.push_back({{"time", time}, {"delay", delay}});
  }
  e["history"] = std::move(history);
  e["udp"] = false;
  return e;
}

nlohmann::json Engine::ProxiesJSON() const {
  std::lock_guard lock(mu_);
  nlohmann::json proxies = nlohmann::json::object();
  for (const auto& name : order_) proxies[name] = EntryLocked(name);
  return nlohmann::json{{"proxies", std::move(proxies)}};
}

std::optional<nlohmann::json> Engine::ProxyJSON(const std::string& name) const {
  std::lock_guard lock(mu_);
  if (!leaves_.contains(name) && !groups_.contains(name)) return std::nullopt;
  return EntryLocked(name);
}

}  // namespace velquora::standin

#include "endpoint/endpoints.h"

#include <algorithm>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

#include "base/trim.h"
#include "base/url.h"
#include "base/json_reader.h"

namespace velquora::endpoint {

namespace {

namespace bj = base::json;
using nlohmann::json;
using nlohmann::ordered_json;

// Our own cache file: integers are written as integers.
bj::Fields Fields(const json& obj) { return bj::Fields(obj, bj::Numbers::StrictIntegers); }

// Shuffles with one process-wide generator seeded by the system.
void Shuffle(std::vector<std::string>& v) {
  // Shuffling advances gen, so the lock must cover the whole call.
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  std::shuffle(v.begin(), v.end(), gen);
}

}  // namespace

std::string EncodeEndpoints(const Endpoints& e) {
  ordered_json j;
  j["api_hosts"] = e.APIHosts;
  j["sub_hosts"] = e.SubHosts;
  if (!e.Notice.empty()) j["notice"] = e.Notice;
  if (e.Update) {
    ordered_json u;
    u["version"] = e.Update->Version;
    if (e.Update->VersionCode != 0) u["version_code"] = e.Update->VersionCode;
    u["url"] = e.Update->URL;
    if (e.Update->Force) u["force"] = true;
    if (!e.Update->Note.empty()) u["note"] = e.Update->Note;
    j["update"] = std::move(u);
  }
  if (e.DNSRelay) {
    ordered_json r;
    r["server"] = e.DNSRelay->Server;
    r["port"] = e.DNSRelay->Port;
    if (!e.DNSRelay->User.empty()) r["user"] = e.DNSRelay->User;
    if (!e.DNSRelay->Pass.empty()) r["pass"] = e.DNSRelay->Pass;
    r["dns"] = e.DNSRelay->DNS;
    j["dns_relay"] = std::move(r);
  }
  j["issued_at"] = e.IssuedAt;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

base::Result<Endpoints> DecodeEndpoints(std::string_view json_text) {
  auto parsed = bj::Parse(json_text);
  if (!parsed) return base::Fail(parsed.error());
  const json& j = *parsed;
  Endpoints e;
  // Null decodes to an empty record. Nothing here demands a panel host; that rule lives in
  // ParsePayload.
  if (j.is_null()) return e;
  if (!j.is_object()) return base::Fail(base::Error("json: 应为对象"));
  auto top = Fields(j);
  for (auto s : {top.Strings("api_hosts", e.APIHosts), top.Strings("sub_hosts", e.SubHosts),
                 top.Str("notice", e.Notice), top.Int("issued_at", e.IssuedAt)}) {
    if (!s) return base::Fail(s.error());
  }
  if (const json* u = top.Find("update")) {
    if (!u->is_object()) return base::Fail(top.WrongKind("update", "对象"));
    auto f = Fields(*u);
    UpdateInfo info;
    for (auto s : {f.Str("version", info.Version), f.Int("version_code", info.VersionCode),
                   f.Str("url", info.URL), f.Bool("force", info.Force), f.Str("note", info.Note)}) {
      if (!s) return base::Fail(s.error());
    }
    e.Update = std::move(info);
  }
  if (const json* r = top.Find("dns_relay")) {
    if (!r->is_object()) return base::Fail(top.WrongKind("dns_relay", "对象"));
    auto f = Fields(*r);
    DNSRelayInfo relay;
    int64_t port = 0;
    for (auto s : {f.Str("server", relay.Server), f.Int("port", port), f.Str("user", relay.User),
                   f.Str("pass", relay.Pass), f.Str("dns", relay.DNS)}) {
      if (!s) return base::Fail(s.error());
    }
    // Checked before the cast: 3000000000 is refused instead of becoming -1294967296.
    if (port < INT32_MIN || port > INT32_MAX) return base::Fail(f.WrongKind("port", "端口"));
    relay.Port = static_cast<int>(port);
    e.DNSRelay = std::move(relay);
  }
  return e;
}

std::vector<std::string> Endpoints::SubscribeURLCandidates(std::string_view subscribe_url) const {
  std::string s(base::TrimSpace(subscribe_url));
  if (s.empty()) return {};
  auto parsed = base::ParseURL(s);
  // Without a host to replace, the trimmed text itself is the one candidate.
  if (!parsed || parsed->Host.empty()) return {s};
  std::vector<std::string> hosts;
  for (const auto& h : SubHosts) {
    std::string_view t = base::TrimSpace(h);
    if (!t.empty()) hosts.emplace_back(t);
  }
  if (hosts.empty()) return {s};
  Shuffle(hosts);

  std::vector<std::string> out;
  auto add = [&out](std::string u) {
    if (std::find(out.begin(), out.end(), u) == out.end()) out.push_back(std::move(u));
  };
  for (const auto& h : hosts) {
    // A fresh copy for each host, so path and query stay those of the subscribe URL.
    base::URL u = *parsed;
    auto hu = base::ParseURL(h);
    // An entry with its own scheme supplies scheme and host; anything else in it, such as a path,
    // is ignored.
    if (hu && !hu->Scheme.empty() && !hu->Host.empty()) {
      u.Scheme = hu->Scheme;
      u.Host = hu->Host;
    } else {
      // Otherwise the panel's scheme stays, and one leading // and one trailing / are cut:
      // //b.example/ gives b.example.
      std::string_view bare = h;
      if (bare.starts_with("//")) bare.remove_prefix(2);
      if (bare.ends_with('/')) bare.remove_suffix(1);
      u.Host = std::string(bare);
    }
    add(u.String());
  }
  // Comes last as the fallback, unless a host has already produced the same text; that entry then
  // keeps its earlier place.
  add(s);
  return out;
}

}  // namespace velquora::endpoint

/*
 * Turns the application state into text for the page, and preference texts back into values.
 * ToJSON walks a State in field order through one JSONWriter, which is handed by reference to a
 * writer for each nested record; every such writer opens and closes its own object. Required keys
 * go out with Key followed by a value, optional ones through the Opt calls, which drop empty
 * values. Nothing here takes a lock, so callers pass a snapshot or a record that no longer
 * changes.
 */
#include "app/state.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/json_writer.h"
#include "base/trim.h"

namespace velquora::app {

// There is no default label, so a compiler that checks switches can point out a newly added value.
// The last return covers a number that names no enumerator.
std::string_view Text(Phase v) {
  switch (v) {
    case Phase::Starting: return "starting";
    case Phase::NeedLogin: return "need_login";
    case Phase::Ready: return "ready";
    case Phase::Fatal: return "fatal";
  }
  return "";
}

std::string_view Text(ConnState v) {
  switch (v) {
    case ConnState::Disconnected: return "disconnected";
    case ConnState::Connecting: return "connecting";
    case ConnState::Connected: return "connected";
    case ConnState::Disconnecting: return "disconnecting";
  }
  return "";
}

// Everything but TUN reads as "proxy", so a third mode would need its own branch here and in
// ParseMode.
std::string_view Text(Mode v) { return v == Mode::TUN ? "tun" : "proxy"; }

std::string_view Text(Routing v) { return v == Routing::Global ? "global" : "rule"; }

// The empty text for None is what makes ToJSON leave out the "access" key.
std::string_view Text(Access v) {
  switch (v) {
    case Access::None: return "";
    case Access::NoPlan: return "no_plan";
    case Access::Expired: return "expired";
    case Access::Exhausted: return "exhausted";
  }
  return "";
}

// The exact inverse of Text(Mode): "tun" parses, "TUN" and the empty text do not. If the two drift
// apart, a saved preference no longer loads.
std::optional<Mode> ParseMode(std::string_view text) {
  if (text == "proxy") return Mode::Proxy;
  if (text == "tun") return Mode::TUN;
  return std::nullopt;
}

std::optional<Routing> ParseRouting(std::string_view text) {
  if (text == "rule") return Routing::Rule;
  if (text == "global") return Routing::Global;
  return std::nullopt;
}

// A value added to Access blocks by default; it then needs a text in Message too, or the user gets
// no explanation.
bool Blocked(Access a) { return a != Access::None; }

std::string_view Message(Access a) {
  switch (a) {
    case Access::None: return "";
    case Access::Expired: return "套餐已过期，续费后即可连接";
    case Access::NoPlan: return "当前账号没有套餐，购买后即可连接";
    case Access::Exhausted: return "本期流量已用完，购买流量或续费后即可连接";
  }
  return "";
}

namespace {

void WriteNode(JSONWriter& w, const NodeView& n) {
  w.BeginObject();
  w.Key("name").String(n.Name);
  w.Key("type").String(n.Type);
  // Written even at 0, so the page always finds the key and reads 0 as not measured or failed.
  w.Key("delay_ms").Int(n.DelayMs);
  w.Key("usable").Bool(n.Usable);
  w.EndObject();
}

void WriteAccount(JSONWriter& w, const AccountView& a) {
  w.BeginObject();
  w.Key("email").String(a.Email);
  w.Key("balance_cents").Int(a.BalanceCents);
  w.Key("banned").Bool(a.Banned);
  w.Key("has_plan").Bool(a.HasPlan);
  w.EndObject();
}

void WriteSubscription(JSONWriter& w, const SubscriptionView& s) {
  w.BeginObject();
  // Only the plan's id and name may be missing. The counters and times below are written at 0 as
  // well, because 0 has a meaning there.
  w.OptInt("plan_id", s.PlanID);
  w.OptString("plan_name", s.PlanName);
  w.Key("upload_bytes").Int(s.UploadBytes);
  w.Key("download_bytes").Int(s.DownloadBytes);
  w.Key("total_bytes").Int(s.TotalBytes);
  w.Key("expired_at").Int(s.ExpiredAt);
  w.Key("fetched_at").Int(s.FetchedAt);
  w.EndObject();
}

void WriteGroup(JSONWriter& w, const GroupView& g, bool with_nodes = true) {
  w.BeginObject();
  w.Key("name").String(g.Name);
  w.Key("now").String(g.Now);
  // Without nodes the key is absent, which differs from a group that has none: that one writes an
  // empty array.
  if (with_nodes) {
    w.Key("nodes").BeginArray();
    for (const auto& n : g.Nodes) WriteNode(w, n);
    w.EndArray();
  }
  w.OptBool("offline", g.Offline);
  w.OptString("auto_now", g.AutoNow);
  w.EndObject();
}

void WriteUpdate(JSONWriter& w, const UpdateView& u) {
  w.BeginObject();
  w.Key("version").String(u.Version);
  w.Key("url").String(u.URL);
  w.OptBool("force", u.Force);
  w.OptString("note", u.Note);
  w.EndObject();
}

void WritePendingOrder(JSONWriter& w, const PendingOrderView& o) {
  w.BeginObject();
  w.Key("trade_no").String(o.TradeNo);
  w.Key("plan_name").String(o.PlanName);
  w.Key("cycle_label").String(o.CycleLabel);
  w.Key("price_cents").Int(o.PriceCents);
  w.OptInt("method_id", o.MethodID);
  w.Key("created_at").Int(o.CreatedAt);
  w.EndObject();
}

void WriteSession(JSONWriter& w, const SessionView& s) {
  w.BeginObject();
  w.Key("started_at").Int(s.StartedAt);
  w.Key("upload_bytes").Int(s.UploadBytes);
  w.Key("download_bytes").Int(s.DownloadBytes);
  w.Key("proxied_bytes").Int(s.ProxiedBytes);
  w.Key("billed_bytes").Int(s.BilledBytes);
  w.OptString("node_name", s.NodeName);
  // A rate of 0 is treated as absent, like the empty values the Opt calls skip.
  if (s.Rate != 0) w.Key("rate").Float(s.Rate);
  w.EndObject();
}

// The null check has to come before Key, since a key with no value after it would break the JSON.
template <typename T, typename Fn>
void OptRecord(JSONWriter& w, std::string_view key, const std::shared_ptr<const T>& p, Fn write) {
  if (!p) return;
  w.Key(key);
  write(w, *p);
}

}  // namespace

// The first match in list order wins. The result is empty when the group has no such node, so
// callers must check before using it as a name.
std::string GroupView::AutoName() const {
  for (const auto& n : Nodes) {
    if (base::EqualFoldASCII(n.Type, "URLTest")) return n.Name;
  }
  return {};
}

bool GroupView::Has(std::string_view name) const {
  return std::ranges::any_of(Nodes, [&](const NodeView& n) { return n.Name == name; });
}

// Copies the node vector and its strings, so changing the result leaves the published record as it
// was.
std::shared_ptr<GroupView> CloneGroup(const std::shared_ptr<const GroupView>& g) {
  if (!g) return nullptr;
  return std::make_shared<GroupView>(*g);
}

std::string ToJSON(const State& s) {
  JSONWriter w;
  // A size estimate to save reallocations, not a limit: 10 nodes give 256 + 96 * 10 = 1216.
  w.Reserve(s.Group ? 256 + 96 * s.Group->Nodes.size() : 256);
  w.BeginObject();
  w.Key("phase").String(Text(s.Phase));
  w.OptString("progress", s.Progress);
  w.OptString("error", s.Error);
  w.OptBool("retryable", s.Retryable);
  w.Key("conn").String(Text(s.Conn));
  w.Key("mode").String(Text(s.Mode));
  w.Key("routing").String(Text(s.Routing));
  w.OptString("conn_error", s.ConnError);
  w.OptString("conn_progress", s.ConnProgress);
  OptRecord(w, "account", s.Account, WriteAccount);
  OptRecord(w, "subscription", s.Subscription, WriteSubscription);
  w.OptString("exit_ip", s.ExitIP);
  // The lambda is needed because WriteGroup passed as a function loses its default argument, and
  // OptRecord calls with two arguments only.
  OptRecord(w, "group", s.Group, [](JSONWriter& w, const GroupView& g) { WriteGroup(w, g); });
  w.OptBool("testing", s.Testing);
  // A null list and an empty one look the same to the page: no key at all.
  if (s.TestingNodes && !s.TestingNodes->empty()) {
    w.Key("testing_nodes").BeginArray();
    for (const auto& n : *s.TestingNodes) w.String(n);
    w.EndArray();
  }
  w.OptInt("test_cooldown", s.TestCooldown);
  w.OptString("notice", s.Notice);
  OptRecord(w, "update", s.UpdateAvailable, WriteUpdate);
  w.OptString("access", Text(s.Access));
  w.OptInt("access_prompt", s.AccessPrompt);
  OptRecord(w, "pending_order", s.PendingOrder, WritePendingOrder);
  w.OptInt("tip_seq", s.TipSeq);
  w.OptString("tip", s.Tip);
  w.OptInt("purchase_seq", s.PurchaseSeq);
  w.OptString("purchase_message", s.PurchaseMessage);
  w.OptBool("remote_dns", s.RemoteDNS);
  w.OptBool("remote_dns_ready", s.RemoteDNSReady);
  w.OptString("remote_dns_relay", s.RemoteDNSRelay);
  w.OptInt("remote_dns_delay_ms", s.RemoteDNSDelayMs);
  w.OptBool("remote_dns_testing", s.RemoteDNSTesting);
  OptRecord(w, "session", s.Session, WriteSession);
  w.OptInt("verify_failures", s.VerifyFailures);
  w.OptBool("verify_alert", s.VerifyAlert);
  w.OptString("degraded", s.Degraded);
  w.OptString("warning", s.Warning);
  w.OptBool("exit_ip_checking", s.ExitIPChecking);
  w.EndObject();
  return w.Take();
}

// Shares WriteGroup with the full state, so the group looks the same in both forms. Space is
// reserved only with nodes, as the rest is short.
std::string ToJSON(const GroupView& g, bool with_nodes) {
  JSONWriter w;
  if (with_nodes) w.Reserve(128 + 96 * g.Nodes.size());
  WriteGroup(w, g, with_nodes);
  return w.Take();
}

}  // namespace velquora::app

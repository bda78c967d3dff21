// The application's whole visible condition: State, its enumerations and the
// view records it references, and its JSON form for the page.
//
// Owned by App (app.h), which publishes a copy to every subscriber after each
// change; the bridge sends ToJSON(state) to the page, the tray reads the
// connection fields, the diagnostic report copies it.
//
// Immutability: a record reachable from a published State (the views behind
// the shared pointers and the TestingNodes list) is never changed again. A
// change builds a new record (or a copy, CloneGroup) and swaps the pointer
// inside App::Mutate. That is what makes a State copy cheap and safe to hand
// to any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velquora::app {

enum class Phase { Starting, NeedLogin, Ready, Fatal };
enum class ConnState { Disconnected, Connecting, Connected, Disconnecting };
enum class Mode { Proxy, TUN };
enum class Routing { Rule, Global };
// Whether the account may connect; None is the empty value.
enum class Access { None, NoPlan, Expired, Exhausted };

// The exact texts of the values ("starting", "need_login", ...; Access::None
// is the empty text).
std::string_view Text(Phase v);
std::string_view Text(ConnState v);
std::string_view Text(Mode v);
std::string_view Text(Routing v);
std::string_view Text(Access v);

// Values from their texts, for preferences read from disk; nullopt for any
// other text.
std::optional<Mode> ParseMode(std::string_view text);
std::optional<Routing> ParseRouting(std::string_view text);

// True for every value but None.
bool Blocked(Access a);
// The user text explaining a blocked account; empty for None.
std::string_view Message(Access a);

struct AccountView {
  std::string Email;
  int64_t BalanceCents = 0;
  bool Banned = false;
  bool HasPlan = false;
};

struct SubscriptionView {
  int64_t PlanID = 0;
  std::string PlanName;
  int64_t UploadBytes = 0;
  int64_t DownloadBytes = 0;
  int64_t TotalBytes = 0;
  int64_t ExpiredAt = 0;  // Unix seconds, 0 = no expiry known
  int64_t FetchedAt = 0;  // Unix seconds the profile was last cached, 0 = never
};

struct NodeView {
  std::string Name;
  std::string Type;
  int64_t DelayMs = 0;  // 0 = not measured or failed
  bool Usable = false;
};

struct GroupView {
  std::string Name;
  std::string Now;  // the selected node
  std::vector<NodeView> Nodes;
  bool Offline = false;  // built from the cache while no core runs
  // The node the profile's automatic group uses now, when the core said.
  std::string AutoNow;

  // Name of the first automatic-selection node (type "URLTest", any case).
  std::string AutoName() const;
  // Whether a node of exactly this name is in Nodes.
  bool Has(std::string_view name) const;
};

// A copy with its own node list, to change before publishing; null in, null out.
std::shared_ptr<GroupView> CloneGroup(const std::shared_ptr<const GroupView>& g);

struct UpdateView {
  std::string Version;
  std::string URL;
  bool Force = false;
  std::string Note;
};

struct PendingOrderView {
  std::string TradeNo;
  std::string PlanName;
  std::string CycleLabel;
  int64_t PriceCents = 0;
  int64_t MethodID = 0;
  int64_t CreatedAt = 0;
};

struct SessionView {
  int64_t StartedAt = 0;  // Unix seconds
  int64_t UploadBytes = 0;
  int64_t DownloadBytes = 0;
  int64_t ProxiedBytes = 0;
  int64_t BilledBytes = 0;
  std::string NodeName;
  double Rate = 0;
};

// Field order is the order of the JSON keys.
struct State {
  app::Phase Phase = app::Phase::Starting;
  std::string Progress;
  std::string Error;
  bool Retryable = false;  // always false; kept for the page
  ConnState Conn = ConnState::Disconnected;
  app::Mode Mode = app::Mode::Proxy;
  app::Routing Routing = app::Routing::Rule;
  std::string ConnError;
  std::string ConnProgress;
  std::shared_ptr<const AccountView> Account;
  std::shared_ptr<const SubscriptionView> Subscription;
  std::string ExitIP;
  std::shared_ptr<const GroupView> Group;
  bool Testing = false;
  std::shared_ptr<const std::vector<std::string>> TestingNodes;
  int64_t TestCooldown = 0;
  std::string Notice;
  std::shared_ptr<const UpdateView> UpdateAvailable;
  app::Access Access = app::Access::None;
  int64_t AccessPrompt = 0;
  std::shared_ptr<const PendingOrderView> PendingOrder;
  int64_t TipSeq = 0;
  std::string Tip;
  int64_t PurchaseSeq = 0;
  std::string PurchaseMessage;
  bool RemoteDNS = false;
  bool RemoteDNSReady = false;
  std::string RemoteDNSRelay;
  int64_t RemoteDNSDelayMs = 0;
  bool RemoteDNSTesting = false;
  std::shared_ptr<const SessionView> Session;
  int64_t VerifyFailures = 0;
  bool VerifyAlert = false;
  std::string Degraded;
  // While connected: what is wrong with the connection in the user's words
  // (the exit-address check failed, the selected node failed its delay
  // test); cleared when traffic flows through a node again, on a node
  // change, a reconnect or a disconnect.
  std::string Warning;
  // An exit-address refresh is running.
  bool ExitIPChecking = false;

  // Not part of the JSON: raised by every change, under the state lock, so a
  // listener can drop a snapshot older than one it has already delivered
  // (two tasks that change the state at once may notify out of order).
  uint64_t Revision = 0;
};

// The page's JSON form: compact, keys in field order, the optional keys left
// out when false, zero, empty or absent. Text is escaped so the result can be
// embedded in a script as it stands (<, >, &, U+2028 and U+2029 escaped;
// invalid UTF-8 replaced by U+FFFD).
std::string ToJSON(const State& s);

// The group's own JSON form, as ToJSON writes it under "group", or without its
// "nodes" key (the rest of the group: name, selected node, ...). Lets the page
// be sent the node list on its own, only when it changed.
std::string ToJSON(const GroupView& g, bool with_nodes = true);

}  // namespace velquora::app

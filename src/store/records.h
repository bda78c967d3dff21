// The records the local store keeps on disk, with the small operations the
// callers derive from them. Each record is written as compact JSON with its
// keys in a fixed order (see json_codec.h); the field names follow the keys.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace velquora::store {

// The signed-in session as the panel handed it out.
struct Credentials {
  std::string AuthHeader;      // the panel's auth_data, sent verbatim as Authorization
  std::string SubscribeToken;  // the panel's subscription token
  std::string Email;            // as typed at sign-in
  int64_t SavedAt = 0;         // Unix seconds, local clock

  // Both secrets present: anything less cannot talk to the panel.
  bool Valid() const { return !AuthHeader.empty() && !SubscribeToken.empty(); }
};

// Where and when the cached profile came from.
struct SubscriptionMeta {
  int64_t FetchedAt = 0;             // Unix seconds, local clock
  std::string SourceURL;             // URL that delivered the profile
  int64_t UpdateIntervalHours = 0;  // profile-update-interval header, 0 when absent
};

// The cached profile together with its metadata.
struct CachedSubscription {
  std::string Content;
  SubscriptionMeta Meta;
};

// The user's preferences; every key is left out of the file when empty/false.
struct Settings {
  std::string Mode;     // "proxy" or "tun"
  std::string Node;     // the remembered node
  bool RemoteDNS = false;
  std::string Routing;  // "rule" or "global"
};

struct NodeInfo {
  std::string Name;
  std::string Type;  // as reported by the core, e.g. "URLTest"
};

// The last node list seen from the core.
struct NodeList {
  std::string Group;  // the proxy group the nodes came from
  std::vector<NodeInfo> Nodes;

  // Name of the first automatic-selection node (type "URLTest", any case).
  std::string AutoName() const;
  // Whether a node of exactly this name is listed.
  bool Has(std::string_view name) const;
};

// An unpaid order the client keeps watching across restarts.
struct PendingOrder {
  std::string TradeNo;
  std::string PlanName;
  std::string Cycle;  // billing-cycle price key
  int64_t PriceCents = 0;
  int64_t MethodID = 0;  // 0 when no payment method was chosen yet
  int64_t CreatedAt = 0;
};

// One finished connected session.
struct TrafficRecord {
  int64_t At = 0;      // Unix seconds when the session ended
  int64_t Up = 0;      // bytes through the proxy
  int64_t Down = 0;
  int64_t Billed = 0;  // bytes after the node's billing rate

  int64_t Used() const { return Up + Down; }
};

// Local sign-in throttling for one address. All times are Unix seconds of the
// local clock; the derived operations take the current time explicitly.
struct LoginState {
  int64_t Failures = 0;
  int64_t LockedUntil = 0;  // 0 when not locked
  int64_t UpdatedAt = 0;

  bool Locked(base::TimePoint now) const;
  // Time left on the lock in whole seconds; zero when not locked.
  base::Duration RemainingLock(base::TimePoint now) const;
  // Attempts left before the lock; 0 while locked.
  int64_t RemainingAttempts(base::TimePoint now) const;
  // Whether the sign-in screen should warn about the coming lock.
  bool ShouldWarn(base::TimePoint now) const;

  bool operator==(const LoginState&) const = default;
};

// The lockout file: normalised address -> state.
struct LockoutTable {
  std::map<std::string, LoginState> Entries;
};

inline constexpr int64_t kLockThreshold = 5;
inline constexpr int64_t kLockSeconds = 3600;
inline constexpr int64_t kLockoutPruneSeconds = 7200;
inline constexpr size_t kTrafficHistoryLimit = 50;

// Unix seconds of a clock reading.
int64_t UnixSeconds(base::TimePoint t);

}  // namespace velquora::store

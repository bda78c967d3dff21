// The local store: everything that must survive a restart, as small files in
// the data directory (credentials, cached profile and its metadata, settings,
// node list, pending order, traffic history, login lockout table).
//
// Called from many tasks of the session orchestrator. Every write is an atomic
// replacement with permission 0600; readers strip a UTF-8 byte-order mark. A
// damaged or missing file never fails the caller: it is logged, ignored or
// deleted and reported as "nothing stored". The store keeps no file content in
// memory; its read-modify-write operations (lockout, traffic history,
// settings updates) are serialised per file so that overlapping ones never
// lose an update. It never logs a secret.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "logging/logging.h"
#include "store/records.h"

namespace velquora::store {

inline constexpr std::string_view kCredentialsFile = "credentials.dat";
inline constexpr std::string_view kSubscriptionFile = "subscription.yaml";
inline constexpr std::string_view kSubscriptionMetaFile = "subscription.json";
inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kNodesFile = "nodes.json";
inline constexpr std::string_view kPendingOrderFile = "pending_order.json";
inline constexpr std::string_view kTrafficHistoryFile = "traffic_history.json";
inline constexpr std::string_view kLockoutFile = "lockout.json";

// Associated data bound into every protected credentials blob. Changing it
// makes every existing credentials file unreadable, so it never changes.
inline constexpr std::string_view kProtectEntropy = "Velquora-Credentials-v1";
static_assert(kProtectEntropy.size() == 23);

class Store {
 public:
  // dir is the data directory; a missing logger means the process default.
  // The clock stamps saved records and drives the login lockout. Opening the
  // store removes temporary files that killed writes left in the directory
  // (atomicfile::RemoveStaleTemps), so they cannot pile up over the years.
  Store(std::string dir, std::optional<logging::Logger> log = std::nullopt,
        base::Clock& clock = base::SystemClock());

  const std::string& dir() const { return dir_; }

  // Credentials, protected for the current user.
  base::Status SaveCredentials(const Credentials& c);
  std::optional<Credentials> LoadCredentials();
  void ClearCredentials();

  // The profile exactly as downloaded, and its metadata.
  base::Status SaveSubscription(std::string_view content, const SubscriptionMeta& meta);
  std::optional<CachedSubscription> LoadSubscription();
  void ClearSubscription();

  // Preferences. Readers use ReadJSON(kSettingsFile, ...). UpdateSettings
  // reads, changes and writes the file as one step, so two overlapping
  // changes of different keys both survive.
  void UpdateSettings(const std::function<void(Settings&)>& change);

  void SaveNodeList(const NodeList& l);
  std::optional<NodeList> LoadNodeList();
  void ClearNodeList();

  // Readers use ReadJSON(kPendingOrderFile, ...).
  void SavePendingOrder(const PendingOrder& o);
  void ClearPendingOrder();

  // Newest first, at most 50 kept. Readers use ReadJSON(kTrafficHistoryFile, ...)
  // and take at most the first 50 records.
  void AppendTrafficRecord(const TrafficRecord& r);
  void ClearTrafficHistory();

  // Login lockout, keyed by the trimmed, lower-cased address.
  LoginState LoginStateFor(std::string_view email);
  LoginState RecordLoginFailure(std::string_view email, bool lockout_hint);
  void ClearLoginFailures(std::string_view email);

  // Reads one state file into target. false when missing, unreadable or
  // damaged (logged). A file that does not parse leaves target untouched; a
  // value of the wrong type leaves only that field as it was.
  bool ReadJSON(std::string_view name, Settings& target);
  bool ReadJSON(std::string_view name, NodeList& target);
  bool ReadJSON(std::string_view name, PendingOrder& target);
  bool ReadJSON(std::string_view name, std::vector<TrafficRecord>& target);
  bool ReadJSON(std::string_view name, SubscriptionMeta& target);
  bool ReadJSON(std::string_view name, LockoutTable& target);

  // Writes one state file as compact JSON, atomically, 0600.
  base::Status WriteJSON(std::string_view name, const Settings& v);
  base::Status WriteJSON(std::string_view name, const NodeList& v);
  base::Status WriteJSON(std::string_view name, const PendingOrder& v);
  base::Status WriteJSON(std::string_view name, const std::vector<TrafficRecord>& v);
  base::Status WriteJSON(std::string_view name, const LockoutTable& v);

 private:
  std::string path(std::string_view name) const;
  template <typename T>
  bool readInto(std::string_view name, T& target);
  base::Status writeText(std::string_view name, std::string_view data);
  void removeLogged(std::string_view name, std::string_view warning);
  void saveLockout(LockoutTable& table, int64_t now);
  int64_t nowUnix();

  base::Result<std::string> protect(std::string_view plain);
  base::Result<std::string> unprotect(std::string_view blob);

  std::string dir_;
  logging::Logger log_;
  base::Clock& clock_;
};

// Whether a panel message reads like the panel's own rate limit or lock.
bool LooksLikeLockout(std::string_view message);

// The lockout key of an address: surrounding white space removed, lower case.
std::string NormalizeEmail(std::string_view email);

}  // namespace velquora::store

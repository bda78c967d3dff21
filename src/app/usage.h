// Usage accounting of a connected session: the tracker's operations, the
// billing rate in a node's name, and the page's form of the traffic history.
//
// The tracker (bookkeeping.h, one per connected session) is fed one snapshot
// of the core's connection table per second by the session's usage watcher;
// these functions hold its mutex for their own duration only and never call
// out. Usage is the component that runs the watcher and keeps the history.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/bookkeeping.h"
#include "app/hub.h"
#include "app/sessions.h"
#include "app/state.h"
#include "store/records.h"

namespace velquora::core {
struct Connections;
}

namespace velquora::app {

// One finished session as the page lists it.
struct TrafficRecordView {
  int64_t At = 0;
  int64_t UploadBytes = 0;
  int64_t DownloadBytes = 0;
  int64_t UsedBytes = 0;
  int64_t BilledBytes = 0;

  bool operator==(const TrafficRecordView&) const = default;
};

// The billing multiplier written in a node's name ("香港 2x", "日本 0.5×"):
// the last number followed by x, X or ×; 1 when there is none or it is not
// above 0.
double RateOf(std::string_view name);

// Whether the core's outbound is one of its built-in ones (never billed).
bool IsBuiltinOutbound(std::string_view node);

// Tracker operations.
void StartTracker(UsageTracker& t, int64_t started_at);
// True when the tracker was counting.
bool StopTracker(UsageTracker& t);
void ApplySnapshot(UsageTracker& t, const core::Connections* snapshot);
std::shared_ptr<const SessionView> ViewOf(UsageTracker& t);
// The session's record, absent when nothing was transferred.
std::optional<store::TrafficRecord> RecordOf(UsageTracker& t, int64_t ended_at);

std::vector<TrafficRecordView> HistoryView(const std::vector<store::TrafficRecord>& records);

// The usage of connected sessions and the traffic history. Holds no lock of
// its own: each session's counters are in the session.
class Usage {
 public:
  explicit Usage(Hub& hub) : hub_(hub) {}

  // Starts counting for a session that has just connected, and its watcher.
  void Start(const std::shared_ptr<ConnSession>& session);
  // Files the session's record and removes its figures from the state;
  // nothing when it was not counting.
  void Finish(ConnSession& session);

  std::vector<TrafficRecordView> TrafficHistory();
  void ClearTrafficHistory();

 private:
  void watch(const std::shared_ptr<ConnSession>& session);

  Hub& hub_;
};

}  // namespace velquora::app

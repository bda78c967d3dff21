// The bookkeeping App keeps besides State, one record per concern, each with
// its own mutex that is held only to read or change the record's fields
// (never across a call out, never together with the state lock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "panel/shop.h"

namespace velquora::app {

// Delay tests: one test of all nodes at a time, single-node tests by name,
// and the cool-down after a test of all nodes.
struct testState {
  std::mutex mu;
  bool testingAll = false;
  std::set<std::string> testingNodes;
  base::TimePoint cooldownUntil{};
  std::function<void()> cooldownCancel;  // stops the running cool-down ticker
};

// Usage accounting of the connected session.
struct usageTracker {
  std::mutex mu;
  bool active = false;
  int64_t startedAt = 0;
  int64_t lastTotalUp = 0;
  int64_t lastTotalDown = 0;
  int64_t carryUp = 0;
  int64_t carryDown = 0;
  int64_t up = 0;
  int64_t down = 0;
  int64_t proxied = 0;
  double billed = 0;
  std::map<std::string, int64_t> conns;  // connection id -> up + down at the last poll
  std::string node;
  double rate = 1;
};

// Shop: the plans of the last successful load, and whether an order watch runs.
struct shopState {
  std::mutex mu;
  std::map<int64_t, panel::Plan> plans;
  bool watching = false;
};

// The connected session's context; cancelling it ends the usage watcher.
// Kept whole (not only its cancel function) so a late signal from a watcher
// can tell whether its session is still the current one.
struct sessionCtl {
  std::mutex mu;
  base::ContextPtr ctx;
};

}  // namespace velquora::app

// The usage counters of one connected session (sessions.h owns one per
// session), with a mutex held only to read or change its fields (never
// across a call out, never together with the state lock).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace velquora::app {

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

}  // namespace velquora::app

// The usage counters of one connected session (sessions.h owns one per
// session), with a mutex held only to read or change its fields (never
// across a call out, never together with the state lock).
//
// Bytes seen on a connection's own counter are billed to its outbound as
// they are seen. The core's totals also hold bytes no counter ever shows (a
// connection's last stretch before it closed, connections that opened and
// closed between two polls) and, since they are read at another instant
// than the counters, bytes that a counter shows only at the next poll. Those
// are held, never billed twice: a later poll's counters take them out of
// `held`; what the poll after could not explain is put down to the
// outbounds by the session's observed mix, and what is held at the
// session's end likewise.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace velquora::app {

// Usage accounting of the connected session.
struct UsageTracker {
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
  std::map<std::string, int64_t> conns;  // open connections' up + down at the last poll, by id
  // Bytes seen on connections' own counters over the session, by outbound
  // (a node's name, "" for the built-in ones).
  std::map<std::string, int64_t> mix;
  // Bytes the core's totals moved that no counter has explained yet; below 0
  // while the counters are ahead of the totals.
  int64_t held = 0;
  std::string node;
  double rate = 1;
};

}  // namespace velquora::app

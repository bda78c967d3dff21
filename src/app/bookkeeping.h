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
  struct Conn {
    int64_t total = 0;  // up + down at the last poll
    std::string node;
  };
  std::map<std::string, Conn> conns;  // open connections at the last poll, by id
  // Bytes per outbound over the session (a node's name, "" for the built-in
  // ones), the mix by which bytes no open connection accounts for are
  // shared out when a poll saw no traffic of its own.
  std::map<std::string, int64_t> mix;
  // Bytes the core's totals moved over the session, and those put down to
  // an outbound (seen on a connection or shared out).
  int64_t moved = 0;
  int64_t accounted = 0;
  std::string node;
  double rate = 1;
};

}  // namespace velquora::app

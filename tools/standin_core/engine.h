// The engine: nodes, groups, routing mode and rules of one configuration,
// and the choices and delay history that change while the core runs.
//
// The inbound handlers ask it where a connection goes (Resolve); the
// controller reads and changes it (/proxies, /configs mode, selections, delay
// tests). Every method is safe from any thread; no method does network I/O
// while holding the engine's lock (TestDelay copies what it needs first).
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "standin_core/config.h"
#include "standin_core/dial.h"
#include "standin_core/sock.h"

namespace velquora::standin {

// State of one member of an automatic group, as seen by the picker.
struct MemberState {
  bool alive = true;
  std::optional<int> delay;  // last measured delay, when tested
};

// url-test: the alive member with the lowest measured delay above 0 (the
// earlier one on a tie); when none was measured, as PickFirstAlive.
size_t PickFastest(const std::vector<MemberState>& members);
// fallback: the first alive member; the first member when none is.
size_t PickFirstAlive(const std::vector<MemberState>& members);

class Engine {
 public:
  explicit Engine(const Config& cfg);

  struct Route {
    Outbound out;
    std::vector<std::string> chains;  // the node first, then each group out to the rule's target
    std::string rule;                 // "Match", "DomainSuffix", ... empty in global/direct mode
    std::string rule_payload;
  };
  Route Resolve(const std::string& host) const;

  std::string mode() const;
  base::Status SetMode(const std::string& mode);

  // PUT /proxies/{group}: errors are NotFound(), NotSelector(), NotMember().
  base::Status Select(const std::string& group, const std::string& member);
  static const base::Error& NotFound();
  static const base::Error& NotSelector();
  static const base::Error& NotMember();

  bool Has(const std::string& name) const;
  // The group's current choice; empty for non-groups.
  std::string Now(const std::string& name) const;

  // A real request to `url` through the node (or a group's current node).
  // The result, success or failure, goes into the node's history.
  base::Result<int> TestDelay(const std::string& name, const std::string& url, std::chrono::milliseconds timeout,
                              const Waker* waker);

  // Groups that test their members by themselves (url-test, fallback,
  // load-balance), with their settings.
  std::vector<GroupDef> AutoGroups() const;

  nlohmann::json ProxiesJSON() const;
  std::optional<nlohmann::json> ProxyJSON(const std::string& name) const;

 private:
  struct Leaf {
    Outbound out;
    std::string type_name;
    bool alive = true;
    std::deque<std::pair<std::string, int>> history;  // (time, delay)
  };
  struct Group {
    GroupDef def;
    std::string type_name;
    std::string selected;  // Selector only
  };

  // Walks groups down to a node. `chain` receives the names visited, the
  // outermost first.
  const Leaf* ResolveNameLocked(const std::string& name, std::vector<std::string>* chain) const;
  std::string NowLocked(const Group& g) const;
  MemberState StateLocked(const std::string& name) const;
  nlohmann::json EntryLocked(const std::string& name) const;
  void RecordLocked(Leaf& leaf, std::optional<int> delay);

  mutable std::mutex mu_;
  std::string mode_;
  std::map<std::string, Leaf, std::less<>> leaves_;
  std::map<std::string, Group, std::less<>> groups_;
  std::vector<std::string> order_;  // every name, in the order /proxies lists them
  std::vector<RuleDef> rules_;
};

}  // namespace velquora::standin

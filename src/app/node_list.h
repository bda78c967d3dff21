// NodeList: State.Group kept in step with the core, the remembered node, the
// offline cache, change tips, and delay tests with their limit of four at a
// time and the cool-down after a test of all nodes.
//
// A test of all nodes works on the group it checked when it started, and
// each answer is applied by name to whatever group the state holds when it
// arrives (found through an index, so a result costs one node copy, not a
// copy of the whole list under the state lock).
//
// What the automatic group uses (GroupView.AutoNow) is learned from what the
// client reads of the core anyway: a refresh of the list, the group read
// once after delay tests (which may move it), and the connections of the
// usage poll, whose chains name the node the group routed a new connection
// by. When it moves while it carries the connection, the exit address is
// looked up again (Connection::RecheckExitIP). The first choice a connect
// shows was covered by its own check, unless the group moved between the
// check and the connect's first read of the list.
//
// Locks (see app.h for the order): tests_mu_ guards the test bookkeeping and
// delay_mu_ the answers waiting to be applied; each is held only to read or
// change its fields.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/hub.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace velquora::core {
struct Connections;
}

namespace velquora::app {

class NodeList {
 public:
  explicit NodeList(Hub& hub) : hub_(hub) {}

  base::Status RefreshNodes(const base::Context& ctx);
  base::Status SelectNode(const base::Context& ctx, std::string_view name);
  base::Status TestAllNodes(const base::Context& ctx);
  base::Status TestNode(const base::Context& ctx, std::string_view name);

  // Selects the remembered node in the running core, or the automatic group
  // when it is gone from the list.
  void ApplySelection(const base::Context& ctx);
  // Raised each time the user picks a node; a connect that applied an older
  // value applies the selection again before it reports "connected".
  uint64_t SelectionGeneration() const { return selection_gen_; }
  // A tip about nodes added or removed since the cached list.
  void ReconcileNodes(const std::shared_ptr<const GroupView>& view);
  void CacheNodes(const std::shared_ptr<const GroupView>& view);
  // The cached list as the group shown while no core runs; null without one.
  std::shared_ptr<const GroupView> OfflineGroup();
  // After a failed check: remember the automatic group instead of the chosen
  // node; returns its name, empty when nothing changed.
  std::string FallBackToAuto();

  // What the usage watcher of one connected session keeps between polls.
  struct TrafficWatch {
    std::set<std::string> seen;  // connection ids of the last poll
    // The last choice read from the core's group because of a connection,
    // with the choice shown then.
    std::string pick, auto_now;
  };
  // A poll of the core's connection table: a connection opened since the
  // last poll that went through the automatic group (while it is the
  // selection) by another node than the one shown makes the group's
  // choice read once (FollowAutomaticGroup).
  void NoteConnections(const base::Context& ctx, const core::Connections& snap, TrafficWatch& watch);
  // Reads what the automatic group uses now and shows it. When that moves
  // the traffic of the connection to another node (the automatic group is
  // the selection), the exit address is checked again.
  void FollowAutomaticGroup(const base::Context& ctx);
  // The node the automatic group uses when it is the core's selection;
  // empty otherwise, and when the group cannot be read.
  std::string AutomaticChoice(const base::Context& ctx);

 private:
  bool rememberNode(std::string_view name);
  // After delay tests, which may move the automatic group.
  void followAfterTests(const base::Context& ctx);
  void followMove(const std::string& from, const std::string& to);
  // Puts `next` on screen in place of `shown` while connected, if `shown` is
  // still the list shown, and follows a move of the automatic group it
  // brings. Replaced when another list took its place first: the caller
  // builds again from that one.
  enum class Swap { Done, Replaced, Disconnected };
  Swap swapShown(const std::shared_ptr<const GroupView>& shown, std::shared_ptr<const GroupView> next);
  void forgetNode();
  void switchToAuto(const base::Context& ctx, const GroupView& view, const std::string& gone);
  void testConcurrently(const base::Context& ctx, const std::vector<std::string>& names,
                        size_t limit);
  // Queues a test's answer; the first caller that finds no one applying
  // applies every queued answer, in batches, until none is left.
  void applyDelay(std::string name, std::optional<int64_t> delay);
  using DelayResult = std::pair<std::string, std::optional<int64_t>>;
  void applyBatch(const std::vector<DelayResult>& batch);
  // Returns once every queued answer has been applied.
  void flushDelays();
  // The position of each node of g by name (applier only).
  const std::unordered_map<std::string_view, size_t>& indexFor(
      const std::shared_ptr<const GroupView>& g);
  void startCooldown(base::Duration d);
  // Publishes the test flags and the cool-down left; returns the latter.
  int64_t publishTestState();

  Hub& hub_;
  std::atomic<uint64_t> selection_gen_{0};

  std::mutex tests_mu_;
  bool testing_all_ = false;
  std::set<std::string> testing_nodes_;
  base::TimePoint cooldown_until_{};
  std::function<void()> cooldown_cancel_;  // stops the running cool-down ticker

  // delay_mu_ guards the queued answers and the applying flag; the index is
  // used only by the one applier.
  std::mutex delay_mu_;
  std::condition_variable delay_cv_;
  std::vector<DelayResult> pending_delays_;
  bool applying_ = false;
  std::shared_ptr<const GroupView> index_names_;  // the list the index's keys point into
  std::shared_ptr<const GroupView> index_for_;    // the newest list with the same order
  std::unordered_map<std::string_view, size_t> index_;
};

}  // namespace velquora::app

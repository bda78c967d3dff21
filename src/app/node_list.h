// NodeList: State.Group kept in step with the core, the remembered node, the
// offline cache, change tips, and delay tests with their limit of four at a
// time and the cool-down after a test of all nodes.
//
// A test of all nodes works on the group it checked when it started, and
// each answer is applied by name to whatever group the state holds when it
// arrives (found through an index, so a result costs one node copy, not a
// copy of the whole list under the state lock).
//
// Lock (see app.h for the order): tests_mu_ guards the test bookkeeping and
// is held only to read or change it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/hub.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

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

 private:
  bool rememberNode(std::string_view name);
  void forgetNode();
  void switchToAuto(const base::Context& ctx, const GroupView& view, const std::string& gone);
  void testConcurrently(const base::Context& ctx, const std::vector<std::string>& names,
                        size_t limit);
  void applyDelay(const std::string& name, std::optional<int64_t> delay);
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
};

}  // namespace velquora::app

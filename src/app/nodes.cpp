// The node list: keeping State.Group in step with the core, the remembered
// node, the offline cache, change tips, and delay tests with their limit and
// cool-down.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <unordered_map>

#include <fmt/format.h>

#include "app/node_list.h"

#include "app/connection.h"
#include "app/internal.h"
#include "app/errors.h"
#include "base/ascii.h"
#include "core/api.h"
#include "store/store.h"

namespace velquora::app {

namespace {

using namespace std::chrono_literals;

// Upper bound on delay tests that run side by side when the whole list is tested. TestNode calls
// don't go through that queue, so they come on top of it.
constexpr size_t kTestsInFlight = 4;
constexpr base::Duration kDelayTimeout = 3s;
constexpr base::Duration kTestCooldown = 10s;
// Matches the whole-second resolution of State.TestCooldown, so each tick can show a new number.
constexpr base::Duration kCooldownTick = 1s;
constexpr base::Duration kExitRefreshLimit = 30s;

constexpr std::string_view kWarnSelectedFailed = "当前节点「{}」测速失败，可能上不了网。可换个节点再试";

// A cache counts only with both a group name and at least one node. The callers treat anything
// less like no cache at all.
bool cachePresent(const std::optional<store::NodeList>& l) {
  return l && !l->Group.empty() && !l->Nodes.empty();
}

std::shared_ptr<const GroupView> withNow(const std::shared_ptr<const GroupView>& g, std::string now) {
  auto copy = CloneGroup(g);
  if (!copy) return nullptr;
  copy->Now = std::move(now);
  return copy;
}

// What the automatic group of the core's group uses now; empty when it has
// none or the core did not say.
std::string autoNowOf(const core::Group& g) {
  for (const auto& n : g.Nodes) {
    if (base::EqualFoldASCII(n.Type, "URLTest")) return n.Now;
  }
  return "";
}

// Whether showing `next` in place of `shown` moves the traffic to another
// node: the automatic group is the selection and its choice changed from
// one already shown. The first choice a connection shows was covered by
// the connect's own check.
bool autoMoved(const GroupView* shown, const GroupView& next) {
  if (shown == nullptr || shown->Offline || next.Offline) return false;
  if (shown->AutoNow.empty() || next.AutoNow.empty() || shown->AutoNow == next.AutoNow) return false;
  const std::string automatic = next.AutoName();
  return !automatic.empty() && next.Now == automatic;
}

}  // namespace

std::shared_ptr<const GroupView> GroupViewOf(const core::Group* g) {
  if (g == nullptr) return nullptr;
  auto v = std::make_shared<GroupView>();
  v->Name = g->Name;
  v->Now = g->Now;
  v->Nodes.reserve(g->Nodes.size());
  for (const auto& n : g->Nodes) {
    v->Nodes.push_back({n.Name, n.Type, n.DelayMs.value_or(0), n.Usable()});
    if (v->AutoNow.empty() && base::EqualFoldASCII(n.Type, "URLTest")) v->AutoNow = n.Now;
  }
  return v;
}

base::Status NodeList::RefreshNodes(const base::Context& ctx) {
  if (hub_.Snapshot().Conn != ConnState::Connected) return base::Fail(base::Error("app: 未连接"));
  auto g = hub_.deps.Control->MainGroup(ctx);
  if (!g) return base::Fail(g.error());
  auto fresh = GroupViewOf(*g ? &**g : nullptr);
  // Merged outside the state lock against the list shown now, and published
  // only if that list is still the one shown (else merged again).
  for (;;) {
    auto shown = hub_.state.Read([](const app::State& s) { return s.Group; });
    auto view = CloneGroup(fresh);
    if (view && shown) {
      // Keep what a test measured where the core reports nothing yet.
      std::unordered_map<std::string_view, const NodeView*> measured;
      measured.reserve(shown->Nodes.size());
      for (const auto& old : shown->Nodes) {
        if (old.DelayMs > 0) measured.emplace(old.Name, &old);
      }
      for (auto& n : view->Nodes) {
        if (n.DelayMs != 0) continue;
        if (auto it = measured.find(n.Name); it != measured.end()) {
          n.DelayMs = it->second->DelayMs;
          n.Usable = it->second->Usable;
        }
      }
    }
    std::shared_ptr<const GroupView> published = view;
    switch (swapShown(shown, published)) {
      case Swap::Done:
        CacheNodes(published);
        return base::Ok();
      case Swap::Disconnected:
        return base::Fail(base::Error("app: 未连接"));
      case Swap::Replaced:
        break;
    }
  }
}

NodeList::Swap NodeList::swapShown(const std::shared_ptr<const GroupView>& shown,
                                   std::shared_ptr<const GroupView> next) {
  bool disconnected = false;
  bool moved = false;
  bool done = hub_.state.MutateIf([&](app::State& s) {
    // A list read before a disconnect is not put over the offline one.
    if (s.Conn != ConnState::Connected) {
      disconnected = true;
      return false;
    }
    if (s.Group != shown) return false;
    moved = next && autoMoved(shown.get(), *next);
    s.Group = next;
    return true;
  });
  if (!done) return disconnected ? Swap::Disconnected : Swap::Replaced;
  if (moved) followMove(shown->AutoNow, next->AutoNow);
  return Swap::Done;
}

void NodeList::NoteConnections(const base::Context& ctx, const core::Connections& snap,
                               TrafficWatch& watch) {
  std::set<std::string> seen;
  for (const auto& c : snap.Items) seen.insert(c.ID);
  const std::set<std::string> before = std::exchange(watch.seen, std::move(seen));

  auto shown = hub_.state.Read([](const app::State& s) { return s.Group; });
  if (!shown || shown->Offline || shown->AutoNow.empty()) return;
  const std::string automatic = shown->AutoName();
  if (automatic.empty() || shown->Now != automatic) return;
  // A connection opened since the last poll was routed by the automatic
  // group's current choice: the entry before the group in its chain.
  for (const auto& c : snap.Items) {
    if (before.contains(c.ID)) continue;
    for (size_t i = 1; i < c.Chains.size(); ++i) {
      if (c.Chains[i] != automatic) continue;
      const std::string& pick = c.Chains[i - 1];
      if (pick == shown->AutoNow) break;
      // Asked already, and the core's group said otherwise: not again
      // until the choice shown changes.
      if (pick == watch.pick && shown->AutoNow == watch.auto_now) return;
      watch.pick = pick;
      watch.auto_now = shown->AutoNow;
      hub_.log.Debug("新连接走的节点不是自动选择的当前节点，重新读取策略组",
                     {{"node", pick}, {"auto_now", shown->AutoNow}});
      FollowAutomaticGroup(ctx);
      return;
    }
  }
}

void NodeList::FollowAutomaticGroup(const base::Context& ctx) {
  auto g = hub_.deps.Control->MainGroup(ctx);
  if (!g || !*g) return;
  const std::string now = autoNowOf(**g);
  if (now.empty()) return;
  for (;;) {
    auto shown = hub_.state.Read([](const app::State& s) { return s.Group; });
    if (!shown || shown->Offline || shown->AutoNow == now) return;
    auto copy = CloneGroup(shown);
    copy->AutoNow = now;
    if (swapShown(shown, std::move(copy)) != Swap::Replaced) return;
  }
}

std::string NodeList::AutomaticChoice(const base::Context& ctx) {
  auto g = hub_.deps.Control->MainGroup(ctx);
  if (!g || !*g) return "";
  for (const auto& n : (*g)->Nodes) {
    if (base::EqualFoldASCII(n.Type, "URLTest")) return (*g)->Now == n.Name ? n.Now : "";
  }
  return "";
}

void NodeList::followMove(const std::string& from, const std::string& to) {
  auto session = hub_.conn->Current();
  if (!session) return;
  hub_.log.Info("自动选择换了节点，重新查询出口 IP", {{"from", from}, {"to", to}});
  hub_.conn->RecheckExitIP(session);
}

void NodeList::CacheNodes(const std::shared_ptr<const GroupView>& view) {
  if (!view || view->Name.empty() || view->Nodes.empty()) return;
  store::NodeList list;
  list.Group = view->Name;
  for (const auto& n : view->Nodes) list.Nodes.push_back({n.Name, n.Type});
  hub_.deps.Store->SaveNodeList(list);
}

std::shared_ptr<const GroupView> NodeList::OfflineGroup() {
  auto cache = hub_.deps.Store->LoadNodeList();
  if (!cachePresent(cache)) return nullptr;
  store::Settings settings;
  hub_.deps.Store->ReadJSON(store::kSettingsFile, settings);
  auto g = std::make_shared<GroupView>();
  g->Name = cache->Group;
  g->Now = settings.Node;
  g->Offline = true;
  for (const auto& n : cache->Nodes) g->Nodes.push_back({n.Name, n.Type, 0, true});
  return g;
}

void NodeList::ReconcileNodes(const std::shared_ptr<const GroupView>& view) {
  auto cache = hub_.deps.Store->LoadNodeList();
  if (!cachePresent(cache) || !view) return;
  std::set<std::string> left;
  for (const auto& n : cache->Nodes) left.insert(n.Name);
  int added = 0;
  for (const auto& n : view->Nodes) {
    if (left.erase(n.Name) == 0) ++added;
  }
  const int removed = static_cast<int>(left.size());
  if (added > 0 && removed > 0) {
    hub_.state.Mutate(TipChange(fmt::format("节点列表已更新：新增 {} 个，移除 {} 个", added, removed)));
  } else if (added > 0) {
    hub_.state.Mutate(TipChange(fmt::format("节点列表已更新：新增 {} 个", added)));
  } else if (removed > 0) {
    hub_.state.Mutate(TipChange(fmt::format("节点列表已更新：移除 {} 个", removed)));
  }
}

base::Status NodeList::SelectNode(const base::Context& ctx, std::string_view name_view) {
  const std::string name(name_view);
  const app::State st = hub_.Snapshot();
  if (!st.Group) return base::Fail(base::Error("app: 还没有节点列表，请先连接一次"));
  if (st.Conn == ConnState::Connected) {
    if (auto s = hub_.deps.Control->Select(ctx, st.Group->Name, name); !s) return s;
    rememberNode(name);
    hub_.state.Mutate([&](app::State& s) {
      s.Group = withNow(s.Group, name);
      s.ExitIP.clear();
      s.Warning.clear();
    });
    hub_.Spawn([this](const base::Context& group) {
      hub_.conn->RefreshExitIP(*hub_.WithTimeout(group, kExitRefreshLimit));
    });
    return base::Ok();
  }
  if (!rememberNode(name)) return base::Fail(base::Errorf("app: 节点 {} 不在列表里", name));
  hub_.state.Mutate([&](app::State& s) { s.Group = withNow(s.Group, name); });
  // A connect that reported "connected" before the choice was remembered
  // did not see it: select it in the running core now. One that reports it
  // later sees the raised generation and selects it itself.
  if (hub_.Snapshot().Conn == ConnState::Connected) ApplySelection(ctx);
  return base::Ok();
}

bool NodeList::rememberNode(std::string_view name) {
  auto cache = hub_.deps.Store->LoadNodeList();
  if (cachePresent(cache) && !cache->Has(name)) return false;
  hub_.deps.Store->UpdateSettings([&](store::Settings& s) { s.Node = std::string(name); });
  selection_gen_++;
  return true;
}

void NodeList::forgetNode() {
  store::Settings current;
  hub_.deps.Store->ReadJSON(store::kSettingsFile, current);
  if (current.Node.empty()) return;
  hub_.deps.Store->UpdateSettings([](store::Settings& s) { s.Node.clear(); });
}

void NodeList::ApplySelection(const base::Context& ctx) {
  store::Settings settings;
  hub_.deps.Store->ReadJSON(store::kSettingsFile, settings);
  if (settings.Node.empty()) return;
  auto g = hub_.deps.Control->MainGroup(ctx);
  if (!g || !*g) {
    hub_.log.Warn("恢复节点选择时读不到策略组",
              {{"err", g ? std::string("没有策略组") : g.error().text()}});
    return;
  }
  auto view = GroupViewOf(&**g);
  // An empty list (a core still loading its providers, a profile that came
  // without nodes) says nothing about the remembered node: keep it.
  if (view->Nodes.empty()) {
    hub_.log.Info("内核的节点列表为空，保留记住的节点", {{"node", settings.Node}});
    return;
  }
  if (view->Has(settings.Node)) {
    if (view->Now == settings.Node) return;
    if (auto s = hub_.deps.Control->Select(ctx, view->Name, settings.Node); !s) {
      hub_.log.Warn("恢复节点选择失败", {{"node", settings.Node}, {"err", s.error()}});
    }
    return;
  }
  switchToAuto(ctx, *view, settings.Node);
}

void NodeList::switchToAuto(const base::Context& ctx, const GroupView& view, const std::string& gone) {
  std::string automatic = view.AutoName();
  if (automatic.empty()) {
    hub_.log.Info("记住的节点已不在订阅里，且没有自动选择可用", {{"node", gone}});
    forgetNode();
    hub_.state.Mutate(TipChange("你选的节点「" + gone + "」已不在订阅里，已改用默认节点"));
    return;
  }
  if (auto s = hub_.deps.Control->Select(ctx, view.Name, automatic); !s) {
    hub_.log.Warn("切换到自动选择失败", {{"err", s.error()}});
    return;
  }
  hub_.deps.Store->UpdateSettings([&](store::Settings& s) { s.Node = automatic; });
  hub_.log.Info("记住的节点已不在订阅里，已切换到自动选择", {{"gone", gone}, {"auto", automatic}});
  hub_.state.Mutate(TipChange("你选的节点「" + gone + "」已不在订阅里，已切换为" + automatic));
}

std::string NodeList::FallBackToAuto() {
  store::Settings settings;
  hub_.deps.Store->ReadJSON(store::kSettingsFile, settings);
  if (settings.Node.empty()) return "";
  auto cache = hub_.deps.Store->LoadNodeList();
  if (!cachePresent(cache)) return "";
  std::string automatic = cache->AutoName();
  if (automatic.empty() || automatic == settings.Node) return "";
  hub_.deps.Store->UpdateSettings([&](store::Settings& s) { s.Node = automatic; });
  hub_.state.Mutate([&](app::State& s) {
    if (s.Group) s.Group = withNow(s.Group, automatic);
  });
  return automatic;
}

base::Status NodeList::TestAllNodes(const base::Context& ctx) {
  const app::State st = hub_.Snapshot();
  if (st.Conn != ConnState::Connected || !st.Group) {
    return base::Fail(base::Error("app: 未连接，无法测速"));
  }
  {
    std::lock_guard lock(tests_mu_);
    if (testing_all_ || hub_.clock.Now() < cooldown_until_) return base::Fail(ErrTestBusy());
    testing_all_ = true;
  }
  publishTestState();
  // The group checked above: the state's may be cleared or replaced while
  // the tests run, and each answer is applied by name to what is there.
  std::vector<std::string> names;
  names.reserve(st.Group->Nodes.size());
  for (const auto& n : st.Group->Nodes) names.push_back(n.Name);
  testConcurrently(ctx, names, kTestsInFlight);
  {
    std::lock_guard lock(tests_mu_);
    testing_all_ = false;
  }
  startCooldown(kTestCooldown);
  followAfterTests(ctx);
  return base::Ok();
}

void NodeList::followAfterTests(const base::Context& ctx) {
  // New delays may move the automatic group to another node; its choice is
  // read once, and only while it is the selection.
  auto shown = hub_.state.Read([](const app::State& s) { return s.Group; });
  if (!shown || shown->Offline || shown->AutoName().empty() || shown->Now != shown->AutoName()) return;
  if (ctx.Done()) return;
  FollowAutomaticGroup(ctx);
}

void NodeList::testConcurrently(const base::Context& ctx, const std::vector<std::string>& names,
                           size_t limit) {
  // `limit` workers share one queue: at most that many tests are in flight,
  // and each result is applied as soon as it arrives.
  struct Shared {
    std::mutex mu;
    std::condition_variable done_cv;
    std::deque<std::string> queue;
    size_t running = 0;
  };
  auto shared = std::make_shared<Shared>();
  shared->queue.assign(names.begin(), names.end());
  // The workers are joined below, so the caller's context outlives them.
  const base::Context* parent = &ctx;
  size_t workers = std::min(limit, names.size());
  for (size_t i = 0; i < workers; ++i) {
    {
      std::lock_guard lock(shared->mu);
      shared->running++;
    }
    bool started = hub_.Spawn([this, shared, parent](const base::Context&) {
      for (;;) {
        std::string name;
        {
          std::lock_guard lock(shared->mu);
          // Once the caller's context has ended no new test starts.
          if (shared->queue.empty() || parent->Done()) break;
          name = std::move(shared->queue.front());
          shared->queue.pop_front();
        }
        applyDelay(name, hub_.deps.Control->Delay(*parent, name, kDelayTimeout));
      }
      std::lock_guard lock(shared->mu);
      if (--shared->running == 0) shared->done_cv.notify_all();
    });
    if (!started) {
      std::lock_guard lock(shared->mu);
      shared->running--;
    }
  }
  {
    std::unique_lock lock(shared->mu);
    shared->done_cv.wait(lock, [&] { return shared->running == 0; });
  }
  // An answer may still be with an applier on another task (a single-node
  // test's): it is shown before this test of all nodes reports done.
  flushDelays();
}

base::Status NodeList::TestNode(const base::Context& ctx, std::string_view name_view) {
  const std::string name(name_view);
  const app::State st = hub_.Snapshot();
  if (st.Conn != ConnState::Connected || !st.Group) {
    return base::Fail(base::Error("app: 未连接，无法测速"));
  }
  {
    std::lock_guard lock(tests_mu_);
    if (!testing_nodes_.insert(name).second) return base::Fail(ErrTestBusy());
  }
  publishTestState();
  applyDelay(name, hub_.deps.Control->Delay(ctx, name, kDelayTimeout));
  flushDelays();
  {
    std::lock_guard lock(tests_mu_);
    testing_nodes_.erase(name);
  }
  publishTestState();
  followAfterTests(ctx);
  return base::Ok();
}

void NodeList::applyDelay(std::string name, std::optional<int64_t> delay) {
  {
    std::lock_guard lock(delay_mu_);
    pending_delays_.emplace_back(std::move(name), delay);
    if (applying_) return;
    applying_ = true;
  }
  for (;;) {
    std::vector<DelayResult> batch;
    {
      std::lock_guard lock(delay_mu_);
      if (pending_delays_.empty()) {
        applying_ = false;
        delay_cv_.notify_all();
        return;
      }
      batch.swap(pending_delays_);
    }
    applyBatch(batch);
  }
}

void NodeList::flushDelays() {
  std::unique_lock lock(delay_mu_);
  delay_cv_.wait(lock, [&] { return !applying_ && pending_delays_.empty(); });
}

const std::unordered_map<std::string_view, size_t>& NodeList::indexFor(
    const std::shared_ptr<const GroupView>& g) {
  if (g != index_for_) {
    index_.clear();
    index_.reserve(g->Nodes.size());
    for (size_t i = 0; i < g->Nodes.size(); ++i) index_.emplace(g->Nodes[i].Name, i);
    index_names_ = g;
    index_for_ = g;
  }
  return index_;
}

void NodeList::applyBatch(const std::vector<DelayResult>& batch) {
  for (;;) {
    // The copy is made outside the state lock; it replaces the list only if
    // that is still the one copied, else the batch goes to the new one.
    auto shown = hub_.state.Read([](const app::State& s) { return s.Group; });
    if (!shown) return;
    const auto& index = indexFor(shown);
    std::shared_ptr<GroupView> copy;
    for (const auto& [name, delay] : batch) {
      auto it = index.find(name);
      if (it == index.end()) continue;
      if (!copy) copy = CloneGroup(shown);
      NodeView& n = copy->Nodes[it->second];
      n.DelayMs = delay.value_or(0);
      n.Usable = delay && *delay > 0;
    }
    if (!copy) return;
    std::shared_ptr<const GroupView> next = copy;
    // The selected node failing its test is worth a warning while connected.
    const NodeView* selected = nullptr;
    if (auto it = index.find(next->Now); it != index.end()) selected = &next->Nodes[it->second];
    bool selected_failed = false;
    if (selected) {
      for (const auto& [name, delay] : batch) {
        if (name == selected->Name) selected_failed = !(delay && *delay > 0);
      }
    }
    if (hub_.state.MutateIf([&](app::State& s) {
          if (s.Group != shown) return false;
          s.Group = next;
          if (selected_failed && s.Conn == ConnState::Connected) {
            s.Warning = fmt::format(kWarnSelectedFailed, selected->Name);
          }
          return true;
        })) {
      // Same nodes in the same order: the index holds for the new list.
      index_for_ = next;
      return;
    }
  }
}

void NodeList::startCooldown(base::Duration d) {
  auto ctx = base::Context::WithCancel(hub_.tasks.context());
  std::function<void()> previous;
  {
    std::lock_guard lock(tests_mu_);
    previous = std::exchange(cooldown_cancel_, [ctx] { ctx->Cancel(); });
    cooldown_until_ = hub_.clock.Now() + d;
  }
  if (previous) previous();
  publishTestState();
  hub_.Spawn([this, ctx](const base::Context&) {
    base::Ticker ticker(hub_.clock, kCooldownTick);
    // Ends on the tick that published 0: deciding with a second reading of
    // the clock could stop after publishing 1 and leave that shown for good.
    while (ticker.Wait(*ctx)) {
      if (publishTestState() == 0) return;
    }
  });
}

int64_t NodeList::publishTestState() {
  bool all;
  auto nodes = std::make_shared<std::vector<std::string>>();
  base::Duration left;
  {
    std::lock_guard lock(tests_mu_);
    all = testing_all_;
    nodes->assign(testing_nodes_.begin(), testing_nodes_.end());
    left = cooldown_until_ - hub_.clock.Now();
  }
  int64_t cooldown = 0;
  if (left > base::Duration::zero()) {
    // Whole seconds rounded up: 10 as the cool-down starts, 1 in its last second.
    cooldown = std::chrono::ceil<std::chrono::seconds>(left).count();
  }
  hub_.state.Mutate([&](app::State& s) {
    s.Testing = all;
    s.TestingNodes = nodes->empty() ? nullptr : std::move(nodes);
    s.TestCooldown = cooldown;
  });
  return cooldown;
}

}  // namespace velquora::app

#include "app/state_store.h"

#include <algorithm>

namespace velquora::app {

app::State StateStore::Snapshot() const {
  std::shared_lock lock(mu_);
  return state_;
}

namespace {
// The slots whose listener this thread is running now, innermost last.
thread_local std::vector<const void*> t_running;
}  // namespace

bool StateStore::Slot::Call(const app::State& snapshot) {
  {
    std::lock_guard lock(mu);
    if (retired) return false;
    ++running;
  }
  t_running.push_back(this);
  struct Done {
    Slot* slot;
    ~Done() {
      t_running.pop_back();
      std::lock_guard lock(slot->mu);
      --slot->running;
      slot->idle.notify_all();
    }
  } done{this};
  listener(snapshot);
  return true;
}

void StateStore::Slot::Retire() {
  const int own = static_cast<int>(std::count(t_running.begin(), t_running.end(), this));
  std::unique_lock lock(mu);
  retired = true;
  idle.wait(lock, [&] { return running <= own; });
}

uint64_t StateStore::Subscribe(Listener listener) {
  if (!listener) return 0;
  app::State snapshot;
  uint64_t id;
  auto slot = std::make_shared<Slot>(std::move(listener));
  {
    std::unique_lock lock(mu_);
    id = ++next_id_;
    listeners_.push_back(slot);
    ids_[id] = listeners_.size() - 1;
    snapshot = state_;
  }
  slot->Call(snapshot);
  return id;
}

void StateStore::Unsubscribe(uint64_t id) {
  ListenerSlot slot;
  {
    std::unique_lock lock(mu_);
    auto it = ids_.find(id);
    if (it == ids_.end()) return;
    slot = std::move(listeners_[it->second]);
    ids_.erase(it);
  }
  // Outside the lock: a call under way may publish a change itself.
  slot->Retire();
}

std::vector<StateStore::ListenerSlot> StateStore::listenersLocked() const {
  std::vector<ListenerSlot> out;
  out.reserve(ids_.size());
  for (const auto& l : listeners_) {
    if (l) out.push_back(l);
  }
  return out;
}

void StateStore::notify(const app::State& snapshot, const std::vector<ListenerSlot>& listeners) {
  for (const auto& l : listeners) l->Call(snapshot);
}

}  // namespace velquora::app

#include "app/state_store.h"

#include <algorithm>

namespace velquora::app {

app::State StateStore::Snapshot() const {
  std::shared_lock lock(mu_);
  return state_;
}

// Who is inside a call is kept in the slot, not in a thread_local: with the
// emulated thread-local storage of the Windows toolchain a thread-local with a
// destructor is destroyed after its storage was freed, so a thread that ever
// ran a listener would free whatever pointer had since been written there.
bool StateStore::Slot::Call(const app::State& snapshot) {
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard lock(mu);
    if (retired) return false;
    running.push_back(self);
  }
  struct Done {
    Slot* slot;
    std::thread::id self;
    ~Done() {
      std::lock_guard lock(slot->mu);
      auto& r = slot->running;
      r.erase(std::find(r.rbegin(), r.rend(), self).base() - 1);
      slot->idle.notify_all();
    }
  } done{this, self};
  listener(snapshot);
  return true;
}

void StateStore::Slot::Retire() {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock lock(mu);
  retired = true;
  idle.wait(lock, [&] {
    return std::all_of(running.begin(), running.end(), [&](std::thread::id t) { return t == self; });
  });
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

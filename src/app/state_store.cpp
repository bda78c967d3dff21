#include "app/state_store.h"

namespace velquora::app {

app::State StateStore::Snapshot() const {
  std::shared_lock lock(mu_);
  return state_;
}

uint64_t StateStore::Subscribe(Listener listener) {
  if (!listener) return 0;
  app::State snapshot;
  uint64_t id;
  auto slot = std::make_shared<const Listener>(std::move(listener));
  {
    std::unique_lock lock(mu_);
    id = ++next_id_;
    listeners_.push_back(slot);
    ids_[id] = listeners_.size() - 1;
    snapshot = state_;
  }
  (*slot)(snapshot);
  return id;
}

void StateStore::Unsubscribe(uint64_t id) {
  std::unique_lock lock(mu_);
  auto it = ids_.find(id);
  if (it == ids_.end()) return;
  listeners_[it->second].reset();
  ids_.erase(it);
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
  for (const auto& l : listeners) (*l)(snapshot);
}

}  // namespace velquora::app

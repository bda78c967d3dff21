#include "ui/state_relay.h"

namespace velquora::ui {

StateRelay::StateRelay(std::function<void(std::function<void()>)> dispatch,
                       std::function<void()> apply)
    : dispatch_(std::move(dispatch)), shared_(std::make_shared<Shared>()) {
  shared_->apply = std::move(apply);
}

StateRelay::~StateRelay() { shared_->alive = false; }

void StateRelay::Notify() {
  if (shared_->queued.exchange(true)) return;
  dispatch_([shared = shared_] {
    // Cleared before reading: a change after this point queues another job.
    shared->queued = false;
    if (shared->alive) shared->apply();
  });
}

}  // namespace velquora::ui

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

bool StateMailbox::Offer(std::string text) {
  std::lock_guard lock(mu_);
  pending_ = std::move(text);
  if (queued_ || in_flight_) return false;
  queued_ = true;
  return true;
}

std::optional<std::string> StateMailbox::Take() {
  std::lock_guard lock(mu_);
  // Cleared first: an offer from now on queues a delivery of its own, unless
  // this one goes into flight.
  queued_ = false;
  if (in_flight_ || !pending_) return std::nullopt;
  std::string text = std::move(*pending_);
  pending_.reset();
  if (shown_ == text) return std::nullopt;
  shown_ = text;
  in_flight_ = true;
  return text;
}

bool StateMailbox::Done(const std::string& text, bool taken) {
  std::lock_guard lock(mu_);
  in_flight_ = false;
  if (!taken && shown_ == text) shown_.reset();
  // A wait that came back to what the page holds needs no delivery.
  if (pending_ && pending_ == shown_) pending_.reset();
  if (!pending_ || queued_) return false;
  queued_ = true;
  return true;
}

void StateMailbox::Forget() {
  std::lock_guard lock(mu_);
  shown_.reset();
}

}  // namespace velquora::ui

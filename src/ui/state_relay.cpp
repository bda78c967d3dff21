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
  if (queued_) return false;
  queued_ = true;
  return true;
}

std::optional<std::string> StateMailbox::Take() {
  std::lock_guard lock(mu_);
  // Cleared first: an offer from now on queues a delivery of its own.
  queued_ = false;
  if (!pending_) return std::nullopt;
  std::string text = std::move(*pending_);
  pending_.reset();
  if (shown_ == text) return std::nullopt;
  shown_ = text;
  return text;
}

void StateMailbox::Undelivered(const std::string& text) {
  std::lock_guard lock(mu_);
  if (shown_ == text) shown_.reset();
}

void StateMailbox::Forget() {
  std::lock_guard lock(mu_);
  shown_.reset();
}

}  // namespace velquora::ui

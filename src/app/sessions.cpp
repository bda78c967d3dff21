/*
 * Ends a session in a fixed order: the ended flag is set under the exclusive lock, then the
 * context is canceled, and an account session goes on to cancel and join its tasks.
 */
#include "app/sessions.h"

#include "panel/client.h"

namespace velquora::app {

SessionLife::SessionLife(StateStore& state, const base::ContextPtr& parent)
    : state_(state), ctx_(base::Context::WithCancel(parent)) {}

bool SessionLife::Ended() const {
  std::shared_lock lock(life_mu_);
  return ended_;
}

bool SessionLife::EndLife() {
  {
    std::unique_lock lock(life_mu_);
    if (ended_) return false;
    ended_ = true;
  }
  // Canceled after the lock is released, so code woken by it can call Ended or Apply without
  // waiting for this thread.
  ctx_->Cancel();
  return true;
}

AccountSession::AccountSession(StateStore& state, const base::ContextPtr& parent,
                               uint64_t generation, store::Credentials creds,
                               std::shared_ptr<panel::Client> client)
    : SessionLife(state, parent),
      generation_(generation),
      creds_(std::move(creds)),
      client_(std::move(client)),
      tasks_(Context()) {}

// Joins the tasks, so a task must not drop the last reference.
AccountSession::~AccountSession() { End(); }

bool AccountSession::Spawn(std::function<void(const base::Context&)> fn) {
  if (Ended()) return false;
  return tasks_.Start(std::move(fn));
}

void AccountSession::End() {
  EndLife();
  tasks_.Cancel();
  tasks_.Wait();
}

ConnSession::ConnSession(StateStore& state, const base::ContextPtr& parent, uint64_t generation)
    : SessionLife(state, parent), generation_(generation) {}

}  // namespace velquora::app

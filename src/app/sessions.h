// The session objects: a signed-in account and a connected session. Every
// answer a task receives for a session is applied through that session
// (Apply, Mutate), so once a session has ended nothing it started can
// publish, write a state file or change a pending order: the check is made
// in one place, under the session's own lock, not at each call site.
//
// Lock: each session's life_mu_ is held shared for the length of one Apply
// (which may take the state lock and the store's file locks inside it) and
// exclusively by End to mark the session ended. Never held across a network
// call or a process start; see app.h for the order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "app/bookkeeping.h"
#include "app/state_store.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/task_group.h"
#include "store/records.h"

namespace velquora::panel {
class Client;
}

namespace velquora::app {

// What both kinds of session share: a context that ends with the session,
// and the rule that nothing is applied once it has ended.
class SessionLife {
 public:
  SessionLife(StateStore& state, const base::ContextPtr& parent);
  SessionLife(const SessionLife&) = delete;
  SessionLife& operator=(const SessionLife&) = delete;

  // Ends when the session does.
  const base::ContextPtr& Context() const { return ctx_; }
  bool Ended() const;

  // Runs fn unless the session has ended; End waits for a running fn, and
  // none starts after End. True when fn ran.
  template <typename F>
  bool Apply(F&& fn) {
    std::shared_lock lock(life_mu_);
    if (ended_) return false;
    std::forward<F>(fn)();
    return true;
  }
  // A state change that only lands while the session lasts.
  template <typename Change>
  bool Mutate(Change&& change) {
    return Apply([&] { state_.Mutate(std::forward<Change>(change)); });
  }

 protected:
  // Marks the session ended (after any Apply under way) and cancels its
  // context. True the first time.
  bool EndLife();

 private:
  StateStore& state_;
  base::ContextPtr ctx_;
  mutable std::shared_mutex life_mu_;
  bool ended_ = false;
};

// A signed-in account: its credentials, the panel client it signed in with,
// its background tasks (session load, access watch, order watch, update
// check, refreshes after a purchase) and its place in the sign-in order.
// Ended by sign-out, a new sign-in or Close.
class AccountSession : public SessionLife {
 public:
  AccountSession(StateStore& state, const base::ContextPtr& parent, uint64_t generation,
                 store::Credentials creds, std::shared_ptr<panel::Client> client);
  ~AccountSession();

  uint64_t Generation() const { return generation_; }
  const store::Credentials& Creds() const { return creds_; }
  const std::shared_ptr<panel::Client>& Client() const { return client_; }

  // Starts fn on the session's own tasks; false once the session has ended.
  bool Spawn(std::function<void(const base::Context&)> fn);

  // Ends the session, cancels its tasks and joins them. Must not be called
  // from one of its own tasks.
  void End();

  // The watch on the pending order: at most one runs per session, and it
  // keeps going until `until`, which each new checkout moves on.
  struct OrderWatch {
    std::mutex mu;
    bool running = false;
    base::TimePoint until{};
  };
  OrderWatch watch;

 private:
  const uint64_t generation_;
  const store::Credentials creds_;
  const std::shared_ptr<panel::Client> client_;
  base::TaskGroup tasks_;
};

// One connected session, from "connected" to its disconnect, rollback or
// core loss. Its usage counters are its own, so a poll answered after the
// session ended can never be counted in the next one.
class ConnSession : public SessionLife {
 public:
  ConnSession(StateStore& state, const base::ContextPtr& parent, uint64_t generation);

  uint64_t Generation() const { return generation_; }
  UsageTracker& Usage() { return usage_; }

  // Ends the session: no result is applied to it from now on. True the
  // first time. Its tasks (on App's group) return once they notice.
  bool End() { return EndLife(); }

 private:
  const uint64_t generation_;
  UsageTracker usage_;
};

}  // namespace velquora::app

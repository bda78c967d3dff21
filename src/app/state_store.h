// StateStore: the one copy of the application State, its revision and its
// listeners. Every component of App changes the state only through Mutate,
// which publishes a copy of the whole State to each listener after the
// change; the session objects (sessions.h) wrap Mutate so that nothing a
// finished session started can still publish.
//
// Lock: mu_ guards the state, the revision and the listener slots. It is
// held only inside Mutate's change, Snapshot, Subscribe and Unsubscribe,
// never while a listener, the network or a process runs. It is the innermost
// lock of App (see app.h for the order).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/state.h"

namespace velquora::app {

class StateStore {
 public:
  // Takes a State by value: each listener gets its own copy of the snapshot.
  using Listener = std::function<void(app::State)>;

  app::State Snapshot() const;

  // Applies change under the write lock, raises the revision, then calls
  // every listener outside the lock with a snapshot of the result. change
  // must not block or call out.
  template <typename Change>
  void Mutate(Change&& change);

  // Like Mutate, when change(state) returns true; when it returns false
  // nothing was changed and nothing is published. Returns what change did.
  template <typename Change>
  bool MutateIf(Change&& change);

  // What read(state) returns, under the read lock (read must be quick).
  template <typename Reader>
  auto Read(Reader&& read) const {
    std::shared_lock lock(mu_);
    return std::forward<Reader>(read)(state_);
  }

  // Calls the listener once with the current state before returning and
  // after every change; the number is for Unsubscribe. An empty listener
  // gets 0 and is never called.
  uint64_t Subscribe(Listener listener);
  // Silences one subscription; an unknown or repeated number does nothing.
  // Once it returns the listener is not running and is never called again,
  // so what it uses may go: a call already under way on another thread is
  // waited for (listeners are quick and never wait on their subscriber). A
  // listener may unsubscribe itself from inside its call.
  void Unsubscribe(uint64_t id);

 private:
  // One subscription: the listener and the calls of it under way.
  struct Slot {
    explicit Slot(Listener l) : listener(std::move(l)) {}
    // Calls the listener unless it was retired; true when it ran.
    bool Call(const app::State& snapshot);
    // No further calls; returns once none but the caller's own is under way.
    void Retire();

    const Listener listener;
    std::mutex mu;
    std::condition_variable idle;
    // One entry per call under way, naming the thread that makes it: a
    // listener that unsubscribes itself waits for the others only.
    std::vector<std::thread::id> running;
    bool retired = false;
  };
  using ListenerSlot = std::shared_ptr<Slot>;
  std::vector<ListenerSlot> listenersLocked() const;
  static void notify(const app::State& snapshot, const std::vector<ListenerSlot>& listeners);

  mutable std::shared_mutex mu_;
  app::State state_;
  std::vector<ListenerSlot> listeners_;  // an unsubscribed slot stays, empty
  uint64_t next_id_ = 0;
  uint64_t revision_ = 0;
  std::map<uint64_t, size_t> ids_;  // subscription number -> slot
};

template <typename Change>
void StateStore::Mutate(Change&& change) {
  std::unique_lock lock(mu_);
  std::forward<Change>(change)(state_);
  state_.Revision = ++revision_;
  app::State snapshot = state_;
  std::vector<ListenerSlot> listeners = listenersLocked();
  lock.unlock();
  notify(snapshot, listeners);
}

template <typename Change>
bool StateStore::MutateIf(Change&& change) {
  std::unique_lock lock(mu_);
  if (!std::forward<Change>(change)(state_)) return false;
  state_.Revision = ++revision_;
  app::State snapshot = state_;
  std::vector<ListenerSlot> listeners = listenersLocked();
  lock.unlock();
  notify(snapshot, listeners);
  return true;
}

}  // namespace velquora::app

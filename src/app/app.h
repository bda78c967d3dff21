// App: the session orchestrator, one per process. It owns everything the user
// sees - the State, the signed-in credentials, the resolved endpoints and the
// current panel client - and every user-visible operation.
//
// Called by the process entry (New, Start), the script bridge, the tray and
// the diagnostic report. Every change of the state goes through mutate, which
// publishes a copy of the whole State to each subscriber after the change.
//
// Locks: state_mu_ guards state_ and the listeners and is never held while a
// listener, the network or a process runs, nor together with any other lock.
// op_mu_ serialises Connect and Disconnect and is the only lock held across
// outward calls. session_mu_, conn_mu_ and the bookkeeping mutexes are held
// only to copy or replace their fields.
//
// The operations live in their own files of this folder (one per concern);
// they are members so that they share the helpers below.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bookkeeping.h"
#include "app/deps.h"
#include "app/errors.h"
#include "app/state.h"
#include "base/clock.h"
#include "logging/logging.h"
#include "store/records.h"

namespace velquora::app {

class App : public std::enable_shared_from_this<App> {
 public:
  // Takes a State by value: each listener gets its own copy of the snapshot.
  using Listener = std::function<void(app::State)>;

  // Initial state: "starting", "disconnected", "proxy", "rule", all else
  // empty. Starts no task and reads nothing from disk.
  static std::shared_ptr<App> New(Deps deps);

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // A copy of the current state.
  app::State State() const;

  // Calls the listener once with the current state before returning, then
  // after every change, on the task that made it. The returned function
  // unsubscribes; calling it again (or after the App is gone) does nothing.
  std::function<void()> Subscribe(Listener listener);

 private:
  friend class AppTestPeer;

  explicit App(Deps deps);

  // The only write path of the state: applies change under the write lock,
  // then calls every listener outside the lock with a snapshot of the result.
  // change must not block or call out.
  template <typename Change>
  void mutate(Change&& change);

  // Progress = text, Error emptied, Retryable false; Phase stays.
  void progress(std::string_view text);
  // Phase "fatal", Progress emptied, Error = text, Retryable false.
  void fatal(std::string_view text);
  void setConnProgress(std::string_view text);
  // A new tip: TipSeq + 1 and Tip = text, so a repeated text shows again.
  void tip(std::string_view text);

  // The panel-corrected time when a panel client is set, else the local clock.
  base::TimePoint now() const;
  base::Clock& clock() const { return *clock_; }

  // The panel client and a copy of the credentials.
  std::pair<std::shared_ptr<panel::Client>, store::Credentials> session() const;
  void setPanel(std::shared_ptr<panel::Client> client);
  void setCredentials(store::Credentials creds);
  void setEndpoints(endpoint::Endpoints endpoints);
  // A copy of the resolved endpoints; empty until start-up resolved them.
  endpoint::Endpoints currentEndpoints() const;

  using ListenerSlot = std::shared_ptr<const Listener>;
  void notify(const app::State& snapshot, const std::vector<ListenerSlot>& listeners) const;
  std::vector<ListenerSlot> listenersLocked() const;
  void unsubscribe(uint64_t id);

  const Deps deps_;
  const logging::Logger log_;
  base::Clock* const clock_;

  mutable std::shared_mutex state_mu_;
  app::State state_;
  std::vector<ListenerSlot> listeners_;  // an unsubscribed slot stays, empty
  uint64_t next_id_ = 0;
  std::map<uint64_t, size_t> ids_;  // subscription number -> slot

  std::mutex op_mu_;

  mutable std::shared_mutex session_mu_;
  std::shared_ptr<panel::Client> panel_;
  store::Credentials creds_;
  endpoint::Endpoints endpoints_;
  std::string last_direct_ip_;

  std::mutex conn_mu_;
  std::function<void()> conn_cancel_;

  testState tests_;
  shopState shop_;
  usageTracker usage_;
  sessionCtl sess_;
  std::once_flag watch_once_;
};

template <typename Change>
void App::mutate(Change&& change) {
  std::unique_lock lock(state_mu_);
  std::forward<Change>(change)(state_);
  app::State snapshot = state_;
  std::vector<ListenerSlot> listeners = listenersLocked();
  lock.unlock();
  notify(snapshot, listeners);
}

}  // namespace velquora::app

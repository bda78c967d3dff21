// StateRelay: brings the latest State to a consumer on its own thread, in
// order, however many tasks publish at once.
//
// App calls each listener on the task that made the change, so two snapshots
// handed on as they arrive can overtake each other: the usage watcher's last
// "connected" landing after Disconnect's "disconnected" would leave the page
// and the tray showing a connection that is gone, and nothing corrects it
// later. So a notification only sets a flag and queues one job; the job
// clears the flag and then reads the current State. Every change is followed
// by a job that starts after it, and that job sees it or something newer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace velquora::ui {

class StateRelay {
 public:
  // dispatch queues a job onto the consumer's thread; apply runs there and
  // reads the current state itself.
  StateRelay(std::function<void(std::function<void()>)> dispatch, std::function<void()> apply);
  // Jobs still queued do nothing once the relay is gone.
  ~StateRelay();
  StateRelay(const StateRelay&) = delete;
  StateRelay& operator=(const StateRelay&) = delete;

  // From any thread.
  void Notify();

 private:
  struct Shared {
    std::atomic<bool> queued{false};
    std::atomic<bool> alive{true};
    std::function<void()> apply;
  };
  std::function<void(std::function<void()>)> dispatch_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace velquora::ui

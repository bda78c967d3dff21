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
//
// StateMailbox: the window's side of the same rule. It holds the newest state
// text waiting for the page and the one the page was last handed, so that a
// burst of pushes costs one script evaluation (the newest text wins) and a
// push identical to what the page already holds costs none. Evaluating a
// script in the page is what a connected session pays for every second, even
// when nothing on screen changes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

// All members may be called from any thread. The owner queues one delivery
// when Offer asks for it, and the delivery calls Take on the page's thread.
class StateMailbox {
 public:
  // Keeps text as the newest state. True when no delivery is queued yet and
  // the caller must queue one; later offers ride on that delivery.
  bool Offer(std::string text);

  // The text to hand the page now, recorded as what the page holds; nothing
  // when no offer waits or the newest one is what the page holds already.
  std::optional<std::string> Take();

  // The page did not take text (its handler was missing or threw): a later
  // offer of the same text is delivered again.
  void Undelivered(const std::string& text);

  // A new document has loaded and holds no state.
  void Forget();

 private:
  std::mutex mu_;
  bool queued_ = false;
  std::optional<std::string> pending_;
  std::optional<std::string> shown_;
};

}  // namespace velquora::ui

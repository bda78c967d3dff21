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
// text waiting for the page, the one the page was last handed, and whether a
// delivery is still running in the page. A busy page (a long list to lay out,
// a slow machine) must not build a queue of evaluations behind it: while one
// delivery runs, newer texts replace the waiting one, and the next delivery
// starts only when the running one has ended, with the newest text. A push
// identical to what the page already holds costs nothing. Evaluating a script
// in the page is what a connected session pays for every second, even when
// nothing on screen changes.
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
// when Offer or Done asks for it; the delivery calls Take on the page's thread
// and, when the page has finished with the text, Done.
class StateMailbox {
 public:
  // Keeps text as the newest state. True when no delivery is queued or in
  // flight and the caller must queue one; later offers ride on that delivery
  // or on the one Done asks for.
  bool Offer(std::string text);

  // The text to hand the page now, recorded as what the page holds and marked
  // in flight; nothing when no offer waits, the newest one is what the page
  // holds already, or a delivery is still in flight (its Done asks for the
  // next one).
  std::optional<std::string> Take();

  // The in-flight delivery of text ended. taken is false when the page's
  // handler was missing or threw: a later offer of the same text is delivered
  // again. True when a newer offer waits and the caller must queue another
  // delivery.
  bool Done(const std::string& text, bool taken);

  // A new document has loaded and holds no state.
  void Forget();

 private:
  std::mutex mu_;
  bool queued_ = false;
  bool in_flight_ = false;
  std::optional<std::string> pending_;
  std::optional<std::string> shown_;
};

}  // namespace velquora::ui

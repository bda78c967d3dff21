#include "ui/state_relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace velquora::ui {
namespace {

// One step against the mailbox and what it must answer.
struct Offer {
  std::string text;
  bool queue;  // the caller must queue a delivery
};
struct Take {
  // nullopt means that Take must hand over nothing.
  std::optional<std::string> want;
};
struct Done {
  std::string text;
  bool taken;
  bool queue;  // the caller must queue another delivery
};
struct Forget {};
using Step = std::variant<Offer, Take, Done, Forget>;

TEST(StateMailboxTest, DeliversTheNewestTextOnceWithOneDeliveryInFlight) {
  const std::optional<std::string> none;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a first offer is delivered", {Offer{"A", true}, Take{"A"}, Done{"A", true, false}, Take{none}}},
      {"an identical push costs nothing",
       {Offer{"A", true}, Take{"A"}, Done{"A", true, false}, Offer{"A", true}, Take{none}}},
      {"a burst ends with the newest text, in one delivery",
       {Offer{"A", true}, Offer{"B", false}, Offer{"C", false}, Take{"C"}, Done{"C", true, false},
        Take{none}}},
      {"a burst that returns to what the page holds costs nothing",
       {Offer{"A", true}, Take{"A"}, Done{"A", true, false}, Offer{"B", true}, Offer{"A", false},
        Take{none}}},
      {"a change after an identical push is delivered",
       {Offer{"A", true}, Take{"A"}, Done{"A", true, false}, Offer{"A", true}, Take{none},
        Offer{"B", true}, Take{"B"}}},
      {"offers during a delivery wait for it, and the newest follows it",
       {Offer{"A", true}, Take{"A"}, Offer{"B", false}, Offer{"C", false}, Take{none},
        Done{"A", true, true}, Take{"C"}, Done{"C", true, false}, Take{none}}},
      {"a wait that returns to the text in flight needs no delivery",
       {Offer{"A", true}, Take{"A"}, Offer{"B", false}, Offer{"A", false}, Done{"A", true, false},
        Take{none}}},
      {"a text the page did not take is delivered again",
       {Offer{"A", true}, Take{"A"}, Done{"A", false, false}, Offer{"A", true}, Take{"A"}}},
      {"a text the page did not take is delivered again when it is also the one waiting",
       {Offer{"A", true}, Take{"A"}, Offer{"A", false}, Done{"A", false, true}, Take{"A"}}},
      {"a failed delivery with a newer text waiting hands on the newer one",
       {Offer{"A", true}, Take{"A"}, Offer{"B", false}, Done{"A", false, true}, Take{"B"},
        Done{"B", true, false}, Offer{"B", true}, Take{none}}},
      {"a new document gets the same text again",
       {Offer{"A", true}, Take{"A"}, Done{"A", true, false}, Forget{}, Offer{"A", true}, Take{"A"}}},
      {"a load while a delivery runs still delivers the text to the new document",
       {Offer{"A", true}, Take{"A"}, Forget{}, Offer{"A", false}, Done{"A", true, true}, Take{"A"}}},
      {"a load between queueing and delivery still delivers",
       {Offer{"A", true}, Take{"A"}, Done{"A", true, false}, Offer{"A", true}, Forget{}, Take{"A"}}},
  };
  for (const auto& c : cases) {
    StateMailbox box;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      std::visit(
          [&](const auto& step) {
            using T = std::decay_t<decltype(step)>;
            if constexpr (std::is_same_v<T, Offer>) {
              EXPECT_EQ(box.Offer(step.text), step.queue) << c.name << ", step " << i;
            } else if constexpr (std::is_same_v<T, Take>) {
              EXPECT_EQ(box.Take(), step.want) << c.name << ", step " << i;
            } else if constexpr (std::is_same_v<T, Done>) {
              EXPECT_EQ(box.Done(step.text, step.taken), step.queue) << c.name << ", step " << i;
            } else {
              box.Forget();
            }
          },
          c.steps[i]);
    }
  }
}

// A producer offers an increasing sequence; the window's loop runs the
// deliveries it is asked to queue, and a third thread stands for the page,
// finishing each evaluation some time later. At no moment is more than one
// delivery queued or running, the page sees the numbers rising, never an
// older one after a newer one, and it ends on the last.
TEST(StateMailboxTest, ConcurrentPushesKeepOneDeliveryAndArriveInOrder) {
  constexpr int kPushes = 20000;
  for (int run = 0; run < 10; ++run) {
    StateMailbox box;
    std::mutex mu;
    std::condition_variable cv;
    int queued = 0;                        // deliveries waiting for the loop
    std::deque<std::string> evaluating;    // handed to the page, not yet done
    int outstanding = 0;                   // queued + evaluating
    int most = 0;
    bool producing = true;
    std::vector<int> seen;
    // Under mu.
    auto queue_delivery = [&] {
      ++queued;
      most = std::max(most, ++outstanding);
      cv.notify_all();
    };
    auto idle = [&] { return !producing && outstanding == 0; };
    std::thread loop([&] {
      std::unique_lock lock(mu);
      while (true) {
        cv.wait(lock, [&] { return queued > 0 || idle(); });
        if (queued == 0) return;
        --queued;
        // Take and the count change together: an offer that finds the box
        // free right after Take must not be counted before this delivery is
        // (the box's own bookkeeping would be right, the count would lag).
        std::optional<std::string> text = box.Take();
        if (text) {
          evaluating.push_back(std::move(*text));
        } else {
          --outstanding;
        }
        cv.notify_all();
      }
    });
    std::thread page([&] {
      std::unique_lock lock(mu);
      while (true) {
        cv.wait(lock, [&] { return !evaluating.empty() || idle(); });
        if (evaluating.empty()) return;
        std::string text = std::move(evaluating.front());
        evaluating.pop_front();
        seen.push_back(std::stoi(text));
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
        bool again = box.Done(text, true);
        --outstanding;
        if (again) queue_delivery();
        cv.notify_all();
      }
    });
    for (int i = 0; i < kPushes; ++i) {
      if (box.Offer(std::to_string(i))) {
        std::lock_guard lock(mu);
        queue_delivery();
      }
    }
    {
      std::lock_guard lock(mu);
      producing = false;
      cv.notify_all();
    }
    loop.join();
    page.join();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), kPushes - 1) << "run " << run;
    EXPECT_EQ(most, 1) << "run " << run << ": more than one delivery queued or in flight";
    for (size_t i = 1; i < seen.size(); ++i) {
      ASSERT_LT(seen[i - 1], seen[i]) << "run " << run << ": an older state overtook a newer one";
    }
  }
}

}  // namespace
}  // namespace velquora::ui

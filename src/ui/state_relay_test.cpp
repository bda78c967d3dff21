/*
 * Checks StateMailbox first by script and then under contention. The scripted test replays lists
 * of steps on one thread and compares each answer with the expected one. The threaded test lets a
 * producer offer numbers while a consumer runs one Take for each delivery that Offer asked for,
 * then inspects the order in which they came out.
 */
#include "ui/state_relay.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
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
struct Forget {};
struct Undelivered {
  std::string text;
};
using Step = std::variant<Offer, Take, Forget, Undelivered>;

TEST(StateMailboxTest, DeliversTheNewestTextOnceAndSkipsWhatThePageHolds) {
  const std::optional<std::string> none;
  // Steps of a case share one mailbox, so each answer depends on those before it. In the burst
  // that returns to A, the page holds A, B queues a delivery, A replaces B as the waiting text,
  // and Take finds it equal to what is shown and returns nothing.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a first offer is delivered", {Offer{"A", true}, Take{"A"}, Take{none}}},
      {"an identical push costs nothing", {Offer{"A", true}, Take{"A"}, Offer{"A", true}, Take{none}}},
      {"a burst ends with the newest text, in one delivery",
       {Offer{"A", true}, Offer{"B", false}, Offer{"C", false}, Take{"C"}, Take{none}}},
      {"a burst that returns to what the page holds costs nothing",
       {Offer{"A", true}, Take{"A"}, Offer{"B", true}, Offer{"A", false}, Take{none}}},
      {"a change after an identical push is delivered",
       {Offer{"A", true}, Take{"A"}, Offer{"A", true}, Take{none}, Offer{"B", true}, Take{"B"}}},
      {"a new document gets the same text again",
       {Offer{"A", true}, Take{"A"}, Forget{}, Offer{"A", true}, Take{"A"}}},
      {"a text the page did not take is delivered again",
       {Offer{"A", true}, Take{"A"}, Undelivered{"A"}, Offer{"A", true}, Take{"A"}}},
      {"a late failure of an older text leaves the newer one standing",
       {Offer{"A", true}, Take{"A"}, Offer{"B", true}, Take{"B"}, Undelivered{"A"}, Offer{"B", true},
        Take{none}}},
      {"a load between queueing and delivery still delivers",
       {Offer{"A", true}, Take{"A"}, Offer{"A", true}, Forget{}, Take{"A"}}},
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
            } else if constexpr (std::is_same_v<T, Forget>) {
              box.Forget();
            } else {
              box.Undelivered(step.text);
            }
          },
          c.steps[i]);
    }
  }
}

// A producer offers an increasing sequence while the consumer's thread runs
// the deliveries it queues, as the window's loop does: the page sees the
// numbers rising, never an older one after a newer one, and ends on the last.
TEST(StateMailboxTest, ConcurrentPushesArriveInOrderAndEndWithTheLast) {
  constexpr int kPushes = 20000;
  for (int run = 0; run < 20; ++run) {
    StateMailbox box;
    std::mutex mu;
    std::condition_variable cv;
    // Counts deliveries asked for, not offers; it and done are guarded by mu, apart from the
    // mailbox's own lock.
    int queued = 0;
    bool done = false;
    std::vector<int> seen;
    std::thread consumer([&] {
      std::unique_lock lock(mu);
      while (true) {
        cv.wait(lock, [&] { return queued > 0 || done; });
        // done alone does not end the thread: deliveries still counted are run first, or the last
        // number could be lost.
        if (queued == 0) return;
        --queued;
        // Released during Take so that the producer can offer and queue meanwhile, which is the
        // overlap under test.
        lock.unlock();
        if (auto text = box.Take()) seen.push_back(std::stoi(*text));
        lock.lock();
      }
    });
    for (int i = 0; i < kPushes; ++i) {
      if (box.Offer(std::to_string(i))) {
        std::lock_guard lock(mu);
        ++queued;
        cv.notify_one();
      }
    }
    {
      std::lock_guard lock(mu);
      done = true;
      cv.notify_one();
    }
    consumer.join();
    ASSERT_FALSE(seen.empty());
    // The last offer either queued a delivery or rode on one whose Take had yet to run, so its
    // number must come out last. Reading seen needs no lock after the join.
    EXPECT_EQ(seen.back(), kPushes - 1) << "run " << run;
    for (size_t i = 1; i < seen.size(); ++i) {
      // Gaps are allowed, repeats are not: 0, 5, 19999 passes, while 0, 5, 5 fails.
      ASSERT_LT(seen[i - 1], seen[i]) << "run " << run << ": an older state overtook a newer one";
    }
  }
}

}  // namespace
}  // namespace velquora::ui

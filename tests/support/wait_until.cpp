/*
 * Polls a condition until it holds or a steady-clock deadline passes.
 */
#include "support/wait_until.h"

#include <thread>

namespace velquora::testing {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before the deadline, so even a zero limit calls done once.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace velquora::testing

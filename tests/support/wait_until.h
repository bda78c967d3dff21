// Waiting in tests for something another thread or process brings about.
//
// For states that have no event to wait on (a kernel queue filling up, a
// child process listening, a timer being armed). It polls; it is never a
// stand-in for a protocol time-out, which tests drive with a ManualClock.
#pragma once

#include <chrono>
#include <functional>

namespace velquora::testing {

// Calls `done` until it returns true or `limit` has passed in real time,
// pausing `step` between calls. Returns the last result of `done`.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10),
               std::chrono::milliseconds step = std::chrono::milliseconds(5));

}  // namespace velquora::testing

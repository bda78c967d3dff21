// The retry rule shared by the final rename, Read and Remove: attempts that
// fail with a transient refusal (see platform::IsTransientFileError) are
// repeated for 500 ms after the first attempt started, pausing 1, 2, 4, 8, 16
// and then 32 ms between attempts. Any other outcome returns at once.
//
// The clock is a parameter so the pause sequence can be checked on a manual
// clock; the public operations use base::SystemClock().
#pragma once

#include <chrono>

#include "base/clock.h"
#include "base/context.h"
#include "platform/sys_error.h"

namespace velquora::atomicfile::internal {

inline constexpr base::Duration kRetryWindow = std::chrono::milliseconds(500);
inline constexpr base::Duration kFirstPause = std::chrono::milliseconds(1);
inline constexpr base::Duration kMaxPause = std::chrono::milliseconds(32);

template <typename Attempt>
auto Retry(base::Clock& clock, Attempt&& attempt) -> decltype(attempt()) {
  const base::TimePoint deadline = clock.Now() + kRetryWindow;
  base::Duration pause = kFirstPause;
  const base::ContextPtr never = base::Context::Background();
  for (;;) {
    auto result = attempt();
    if (result.has_value() || !platform::IsTransientFileError(result.error())) return result;
    if (clock.Now() > deadline) return result;
    base::Sleep(clock, *never, pause);
    if (pause < kMaxPause) pause *= 2;
  }
}

}  // namespace velquora::atomicfile::internal

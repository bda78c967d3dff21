#include "atomicfile/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/error.h"

namespace velquora::atomicfile::internal {
namespace {

using std::chrono::milliseconds;

base::Error WinError(int code) {
  return base::Error("sharing trouble").WithPayload(base::SysError{code, true});
}

// Runs Retry on its own thread against a manual clock, advancing the clock
// one millisecond at a time whenever the retry loop is asleep, and records
// the clock reading (ms since start) of every attempt.
struct RetryRun {
  std::vector<int64_t> attempt_ms;
  base::Status result;
};

RetryRun RunRetry(const std::function<base::Status(int attempt)>& outcome) {
  base::ManualClock clock;
  const base::TimePoint start = clock.Now();
  RetryRun run;
  std::atomic<bool> done{false};
  std::thread t([&] {
    run.result = Retry(clock, [&]() -> base::Status {
      run.attempt_ms.push_back(
          std::chrono::duration_cast<milliseconds>(clock.Now() - start).count());
      return outcome(static_cast<int>(run.attempt_ms.size()));
    });
    done = true;
  });
  while (!done) {
    if (clock.WaitForTimers(1, milliseconds(20))) clock.Advance(milliseconds(1));
  }
  t.join();
  return run;
}

TEST(RetryTest, TransientFailuresBackOffUntilTheWindowCloses) {
  for (int code : {5, 32, 33}) {
    SCOPED_TRACE(code);
    RetryRun run = RunRetry([&](int) { return base::Status(base::Fail(WinError(code))); });
    // Pauses of 1, 2, 4, 8, 16 ms, then 32 ms until an attempt finds the
    // 500 ms deadline passed.
    std::vector<int64_t> want = {0, 1, 3, 7, 15, 31};
    for (int64_t t = 63; t <= 511; t += 32) want.push_back(t);
    EXPECT_EQ(run.attempt_ms, want);
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error().text(), "sharing trouble");
  }
}

TEST(RetryTest, StopsAtTheFirstSuccess) {
  RetryRun run = RunRetry([](int attempt) -> base::Status {
    if (attempt < 4) return base::Fail(WinError(32));
    return base::Ok();
  });
  EXPECT_TRUE(run.result.has_value());
  EXPECT_EQ(run.attempt_ms, (std::vector<int64_t>{0, 1, 3, 7}));
}

TEST(RetryTest, OtherFailuresAreReturnedAtOnce) {
  const base::Error cases[] = {
      base::Error::Marked(base::NotExist(), "open x: not found")
          .WithPayload(base::SysError{2, true}),
      WinError(112),                                                   // disk full
      base::Error("eacces").WithPayload(base::SysError{5, false}),     // POSIX EIO, not Win32
      base::Error("no code at all"),
  };
  for (const auto& err : cases) {
    RetryRun run = RunRetry([&](int) { return base::Status(base::Fail(err)); });
    EXPECT_EQ(run.attempt_ms, (std::vector<int64_t>{0})) << err.text();
    ASSERT_FALSE(run.result.has_value());
    EXPECT_TRUE(run.result.error().SameAs(err));
  }
}

TEST(RetryTest, ATransientErrorFoundThroughWrapping) {
  RetryRun run = RunRetry([](int attempt) -> base::Status {
    if (attempt == 1) return base::Fail(base::Errorf("outer: {}", base::Errorf("inner: {}", WinError(33))));
    return base::Ok();
  });
  EXPECT_TRUE(run.result.has_value());
  EXPECT_EQ(run.attempt_ms, (std::vector<int64_t>{0, 1}));
}

}  // namespace
}  // namespace velquora::atomicfile::internal

// The rig's waits against a client that has already ended: a failed client
// (an error status or a signal) ends every wait at once, a client that ended
// cleanly does not count as failed, and what the test collects with WaitExit
// stops counting.
#include <sys/wait.h>

#include <chrono>

#include <gtest/gtest.h>

#include "e2e/rig.h"
#include "support/cannot_run.h"

namespace velquora::e2e {
namespace {

using namespace std::chrono_literals;

// Without a display the client says why on stderr and ends with status 1
// straight away: the cheapest failed client there is.
const std::vector<std::string> kNoDisplay = {"DISPLAY=:64999"};

// Waits (without collecting it) until the child has ended.
bool Ended(pid_t pid) {
  return Rig::WaitFor([&] {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
  }, 30s);
}

TEST(RigWaitTest, AFailedClientEndsEveryWaitAtOnce) {
  Rig rig;
  if (!rig.Unusable().empty()) VQ_CANNOT_RUN() << rig.Unusable();
  pid_t pid = rig.Launch({}, kNoDisplay);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Ended(pid));
  auto failed = rig.FailedClient();
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("exit status 1"), std::string::npos) << *failed;

  // Limits far beyond the test's own time-out: only giving up early lets
  // these return. The page channel waits for a reader that never comes.
  EXPECT_FALSE(Rig::WaitFor([] { return false; }, 24h));
  EXPECT_FALSE(rig.PageState(24h).has_value());
  EXPECT_FALSE(rig.Ask("1", 24h).has_value());
  // What the end itself brings about still counts: the condition is asked
  // once more after the client is seen gone.
  int asked = 0;
  EXPECT_TRUE(Rig::WaitFor([&] { return ++asked > 1; }, 24h));

  // Once the test has collected the client, waits are ordinary again.
  EXPECT_EQ(rig.WaitExit(pid, 30s), 1);
  EXPECT_FALSE(rig.FailedClient());
  int polls = 0;
  EXPECT_TRUE(Rig::WaitFor([&] { return ++polls == 3; }, 24h));
}

TEST(RigWaitTest, AClientThatEndedCleanlyHasNotFailed) {
  Rig rig;
  if (!rig.Unusable().empty()) VQ_CANNOT_RUN() << rig.Unusable();
  // The repair run restores the proxy settings (none here) and ends with 0.
  pid_t pid = rig.Launch({"cleanup"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Ended(pid));
  EXPECT_FALSE(rig.FailedClient());
  EXPECT_EQ(rig.WaitExit(pid, 30s), 0);
}

}  // namespace
}  // namespace velquora::e2e

// Process services, on both platforms (the Windows run uses wine).
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/notification.h"
#include "platform/elevation.h"
#include "platform/stop_event.h"
#include "support/temp_dir.h"

namespace velquora::platform {
namespace {

using namespace std::chrono_literals;

// VQ_TEST_CHILD is the helper program these tests start; its first argument picks what it does,
// such as "sleep" or "exit". Output is left at the default of ProcessOptions, which has to be the
// pipe because StartSleeper reads from it.
ProcessOptions Child(std::vector<std::string> args) {
  ProcessOptions launch;
  launch.exe = VQ_TEST_CHILD;
  launch.args = std::move(args);
  return launch;
}

// Starts a child that sleeps until killed and returns once the child is running
// its own code: Wine leaves the console host of a hidden child behind when the
// child is killed while still starting up, and that host keeps our output open.
std::unique_ptr<Process> StartSleeper() {
  auto p = StartProcess(Child({"sleep"}));
  if (!p) {
    ADD_FAILURE() << p.error().text();
    return nullptr;
  }
  std::string got;
  char buf[64];
  // One read may bring only part of the line, so pieces are gathered until the newline. A failed
  // read or end of output leaves the loop, and the check below then reports what did arrive.
  while (got.find('\n') == std::string::npos) {
    auto n = (*p)->ReadOutput(buf, sizeof buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  // Only the first 8 characters, the length of "sleeping", are compared, so the form of the line
  // ending does not matter.
  EXPECT_EQ(got.substr(0, 8), "sleeping");
  return std::move(*p);
}

TEST(Process, RunCollectsStdoutAndStderrAndExitStatus) {
  auto ctx = base::Context::Background();
  auto r = RunProcess(*ctx, Child({"out", "hello world"}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_NE(r->output.find("hello world"), std::string::npos);
  EXPECT_NE(r->output.find("err:hello world"), std::string::npos);

  auto code = RunProcess(*ctx, Child({"exit", "7"}));
  ASSERT_TRUE(code);
  EXPECT_EQ(code->exit_code, 7);
}

TEST(Process, ExtraEnvironmentReachesChild) {
  auto launch = Child({"env", "VQ_PROCESS_TEST_VAR"});
  // The value holds an equals sign itself: the entry becomes VQ_PROCESS_TEST_VAR=v=1, and only the
  // first sign may separate name from value.
  launch.env = {{"VQ_PROCESS_TEST_VAR", "v=1"}};
  auto r = RunProcess(*base::Context::Background(), launch);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "v=1");
}

TEST(Process, ContextEndKillsRunningChild) {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 1s);
  auto r = RunProcess(*ctx, Child({"sleep"}));
  // A run cut short by its context is still a successful result; the kill shows only in the exit
  // code.
  ASSERT_TRUE(r);
  EXPECT_NE(r->exit_code, 0);
  EXPECT_TRUE(ctx->Done());
}

TEST(Process, StartFailureIsAnError) {
  ProcessOptions launch;
  launch.exe = "/nonexistent/definitely-not-here";
  // On POSIX the fork succeeds and the exec error comes back through the status pipe, so a missing
  // program fails here and not later in Wait.
  auto p = StartProcess(launch);
  EXPECT_FALSE(p);
}

TEST(Process, KillThenWaitAndKillAgainReportsFinished) {
  auto p = StartSleeper();
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->WaitFor(50ms).has_value());
  EXPECT_FALSE(p->Exited());
  ASSERT_TRUE(p->Kill());
  auto st = p->Wait();
  ASSERT_TRUE(st);
  // A killed child reports 137 on POSIX (128 plus signal 9) and 1 on Windows, so only nonzero is
  // common to both.
  EXPECT_NE(*st, 0);
  EXPECT_TRUE(p->Exited());
  auto again = p->Kill();
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), AlreadyFinished()));
}

TEST(Process, CloseOutputUnblocksReader) {
  auto p = StartSleeper();
  ASSERT_TRUE(p);
  // The sleeper writes nothing more, so the reader blocks until the close;
  // a close that comes just before the read must end it as well.
  base::Notification reading, returned;
  base::Result<size_t> r = base::Fail(base::Error("not read"));
  std::thread reader([&] {
    char buf[16];
    reading.Notify();
    r = p->ReadOutput(buf, sizeof buf);
    returned.Notify();
  });
  ASSERT_TRUE(reading.WaitFor(10s));
  p->CloseOutput();
  bool unblocked = returned.WaitFor(10s);
  if (!unblocked) (void)p->Kill();  // ends the read by closing the pipe's far end
  reader.join();
  EXPECT_TRUE(unblocked) << "ReadOutput still blocked after CloseOutput";
  EXPECT_FALSE(r);
  (void)p->Kill();
  (void)p->Wait();
}

TEST(Process, GroupCloseKillsMembers) {
  auto group = NewKillOnCloseGroup();
  ASSERT_TRUE(group);
  auto p = StartSleeper();
  ASSERT_TRUE(p);
  ASSERT_TRUE((*group)->Add(*p));
  (*group)->Close();
  // The kill takes effect asynchronously, so the exit is awaited with a bound instead of being
  // checked at once.
  EXPECT_TRUE(p->WaitFor(5000ms).has_value());
}

TEST(Process, WatchSeesExitAndHonoursContext) {
  auto p = StartSleeper();
  ASSERT_TRUE(p);
  // Opened while the child is alive, so a watch that holds a handle or pidfd still refers to this
  // child after Wait has collected it below.
  auto watch = WatchProcess(p->pid());
  ASSERT_TRUE(watch) << watch.error().text();
  auto short_ctx = base::Context::WithTimeout(base::Context::Background(), 50ms);
  EXPECT_FALSE((*watch)->Wait(*short_ctx));
  ASSERT_TRUE(p->Kill());
  (void)p->Wait();
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 5s);
  EXPECT_TRUE((*watch)->Wait(*ctx));
}

// The host is started by each launcher that can run here: the unelevated one
// everywhere, and on Windows also "runas" (Wine starts it without elevating).
TEST(StopEvent, CrossesProcessesAndResets) {
  struct Case {
    const char* name;
    std::unique_ptr<Elevator> launcher;
  };
  std::vector<Case> cases;
  cases.push_back({"unelevated", NewUnelevatedLauncher()});
#ifdef _WIN32
  cases.push_back({"runas", NewSystemElevator()});
#endif
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
#ifdef _WIN32
    std::string name = "Local\\VelquoraTest_" + std::to_string(CurrentProcessId()) + "_" + c.name;
#else
    // Here the event is named by a path in a directory made for this case; on Windows the process
    // ID and case name keep names apart.
    std::string name = (dir / "stop-event").string();
#endif
    auto ev = CreateOrOpenStopEvent(name);
    ASSERT_TRUE(ev) << ev.error().text();
    ASSERT_TRUE((*ev)->Reset());
    auto r = (*ev)->Wait(10ms);
    ASSERT_TRUE(r);
    // The outer result says that the wait worked, the inner bool whether the event was set.
    EXPECT_FALSE(*r);

    auto host = c.launcher->Launch(*base::Context::Background(), VQ_TEST_CHILD, {"host", name}, "ready");
    ASSERT_TRUE(host) << host.error().text();
    EXPECT_FALSE((*host)->WaitFor(100ms));
    EXPECT_TRUE((*host)->Running());
    // The host was given only the name, so its exit after this call shows that the event crosses
    // processes.
    ASSERT_TRUE((*ev)->Set());
    EXPECT_TRUE((*host)->WaitFor(5000ms));
    EXPECT_FALSE((*host)->Running());
    ASSERT_TRUE((*ev)->Reset());
    r = (*ev)->Wait(10ms);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
}

TEST(JoinWindowsArgs, QuotesByCommandLineRules) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--core-host", "--dir=C:\\a b\\core"}, "--core-host \"--dir=C:\\a b\\core\""},
      {{""}, "\"\""},
      {{"a\"b"}, "\"a\\\"b\""},
      {{"C:\\dir with space\\"}, "\"C:\\dir with space\\\\\""},
      {{"plain\\path\\"}, "plain\\path\\"},
      {{"tab\there"}, "\"tab\there\""},
  };
  for (auto& c : cases) EXPECT_EQ(JoinWindowsArgs(c.args), c.want);
}

}  // namespace
}  // namespace velquora::platform

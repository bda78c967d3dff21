// Linux-only: the child dies with its parent even when the parent is SIGKILLed.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/wait_until.h"

namespace velquora::platform {
namespace {

// A zombie counts as dead: whoever inherited it may be slow to reap it.
bool Alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

TEST(ProcessPosix, ChildDiesWhenParentIsKilled) {
  for (int round = 0; round < 5; ++round) {
    ProcessOptions launch;
    launch.exe = VQ_TEST_CHILD;
    launch.args = {"parent", VQ_TEST_CHILD};
    auto parent = StartProcess(launch);
    ASSERT_TRUE(parent);
    std::string line;
    char c;
    while (true) {
      auto n = (*parent)->ReadOutput(&c, 1);
      ASSERT_TRUE(n && *n == 1) << "parent ended early";
      if (c == '\n') break;
      line += c;
    }
    int child = std::stoi(line);
    ASSERT_TRUE(Alive(child));
    ASSERT_TRUE((*parent)->Kill());
    (void)(*parent)->Wait();
    // The grandchild is reparented and killed by the death signal; give the
    // kernel a moment, bounded.
    EXPECT_TRUE(velquora::testing::WaitUntil([&] { return !Alive(child); }, std::chrono::seconds(5))) << "child " << child << " outlived its parent";
  }
}

}  // namespace
}  // namespace velquora::platform

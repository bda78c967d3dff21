// A writer killed at any moment leaves the destination as one complete
// version, never a torn or mixed file.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "atomicfile/atomicfile.h"
#include "atomicfile/testhelper/versioned_content.h"
#include "support/temp_dir.h"

extern char** environ;

namespace velquora::atomicfile {
namespace {

pid_t StartWriter(const std::string& path, uint64_t first) {
  std::string exe = VQ_KILL_WRITER, v = std::to_string(first);
  char* argv[] = {exe.data(), const_cast<char*>(path.c_str()), v.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

TEST(CrashTest, KilledWriterNeverLeavesATornFile) {
  velquora::testing::TempDir tmp;
  const std::string dest = (tmp / "state.bin").string();
  ASSERT_TRUE(Write(dest, testing::VersionedContent(0), 0600).has_value());

  std::mt19937 rng(std::random_device{}());
  // One version takes some tens of milliseconds (mostly the fsync), so this
  // range lets the writer finish anywhere from none to several versions.
  std::uniform_int_distribution<int> delay_us(0, 250000);
  std::set<uint64_t> seen;
  uint64_t first = 1;
  for (int round = 0; round < 40; ++round) {
    pid_t pid = StartWriter(dest, first);
    ASSERT_GT(pid, 0);
    // The kill moment is random on purpose: it lands before, inside and
    // after the writes, fsyncs and renames of successive versions.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited early with status " << status;

    auto content = Read(dest);
    ASSERT_TRUE(content.has_value()) << content.error().text();
    auto version = testing::ParseVersion(*content);
    ASSERT_TRUE(version.has_value()) << "round " << round << ": torn file of " << content->size()
                                     << " bytes";
    seen.insert(*version);
    first += 1000;  // every round writes versions no other round writes
  }
  // The writer got far enough to replace the file in a good share of rounds;
  // otherwise the kills only ever hit an idle file and proved nothing.
  EXPECT_GE(seen.size(), 10u);
}

}  // namespace
}  // namespace velquora::atomicfile

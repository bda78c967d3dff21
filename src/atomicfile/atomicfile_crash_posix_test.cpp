// A writer killed at any moment leaves the destination as one complete
// version, never a torn or mixed file, and never older than the last version
// the writer reported as written.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "atomicfile/atomicfile.h"
#include "atomicfile/testhelper/versioned_content.h"
#include "support/temp_dir.h"

extern char** environ;

namespace velquora::atomicfile {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The helper process with its progress pipe; killed and reaped on scope exit.
class Writer {
 public:
  Writer(const std::string& path, uint64_t first) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string exe = VQ_KILL_WRITER, v = std::to_string(first);
    char* argv[] = {exe.data(), const_cast<char*>(path.c_str()), v.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~Writer() {
    Kill();
    if (out_ >= 0) close(out_);
  }
  bool started() const { return pid_ > 0; }

  // The next version the writer reports as written; nullopt if it exited.
  std::optional<uint64_t> NextReported() {
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1) {
      if (c == '\n') return std::stoull(line);
      line += c;
    }
    return std::nullopt;
  }

  // SIGKILL; returns true when the writer was still running when it died.
  bool Kill() {
    if (pid_ <= 0) return false;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST(CrashTest, KilledWriterNeverLeavesATornFile) {
  velquora::testing::TempDir tmp;
  const std::string dest = (tmp / "state.bin").string();
  ASSERT_TRUE(Write(dest, testing::VersionedContent(0), 0600).has_value());

  std::mt19937 rng(std::random_device{}());
  std::set<uint64_t> seen;
  uint64_t first = 1;
  for (int round = 0; round < 40; ++round, first += 100000) {
    Writer writer(dest, first);
    ASSERT_TRUE(writer.started());
    // Let the writer finish 0 to 3 versions, then kill it at a random moment
    // within about one more version's time: before, inside or after its
    // writes, fsync and rename. Timing by progress keeps the test meaningful
    // on a slow or loaded machine.
    const int complete = round % 4;
    std::optional<uint64_t> last;
    auto version_started = SteadyClock::now();
    auto version_took = std::chrono::microseconds(20000);
    for (int i = 0; i < complete; ++i) {
      last = writer.NextReported();
      ASSERT_TRUE(last.has_value()) << "writer stopped early";
      auto now = SteadyClock::now();
      version_took = std::chrono::duration_cast<std::chrono::microseconds>(now - version_started);
      version_started = now;
    }
    std::uniform_int_distribution<int64_t> delay(0, version_took.count());
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ASSERT_TRUE(writer.Kill()) << "writer exited on its own";

    auto content = Read(dest);
    ASSERT_TRUE(content.has_value()) << content.error().text();
    auto version = testing::ParseVersion(*content);
    ASSERT_TRUE(version.has_value()) << "round " << round << ": torn file of " << content->size()
                                     << " bytes";
    if (last) {
      EXPECT_GE(*version, *last) << "a version reported as written was lost";
      EXPECT_LT(*version, first + 100000);
    }
    seen.insert(*version);
  }
  // Three of every four rounds completed at least one version of their own.
  EXPECT_GE(seen.size(), 30u);
}

std::vector<std::string> TempsIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (IsTempName(e.path().filename().string())) out.push_back(e.path().string());
  }
  return out;
}

TEST(CrashTest, LeftoverTemporariesOfKilledWritesAreSweptOnceStale) {
  velquora::testing::TempDir tmp;
  const std::string dest = (tmp / "state.bin").string();
  std::mt19937 rng(std::random_device{}());
  // Kill writers in the middle of their versions until some leave their
  // temporary file behind (about one kill in five does, far fewer on a busy
  // machine, so the rounds stop at three leftovers and one is enough).
  std::vector<std::string> left;
  for (int round = 0; round < 1000 && left.size() < 3; ++round) {
    Writer writer(dest, 1 + round * 1000);
    ASSERT_TRUE(writer.started());
    ASSERT_TRUE(writer.NextReported().has_value());
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
    ASSERT_TRUE(writer.Kill());
    left = TempsIn(tmp.str());
  }
  ASSERT_GE(left.size(), 1u) << "no kill landed inside a write";

  // Names that only look alike, and a directory of our pattern, stay.
  const std::string decoys[] = {"state.bin.tmp-12ab", "state.bin.tmp-", ".tmp-123",
                                "state.bin.tmp-12345678901", "notes.txt"};
  for (const auto& d : decoys) velquora::testing::WriteFileRaw(tmp / d, "x");
  std::filesystem::create_directory(tmp / "dir.tmp-77");

  // Fresh leftovers may still be some other process's write in progress.
  EXPECT_EQ(RemoveStaleTemps(tmp.str()), 0);
  EXPECT_EQ(TempsIn(tmp.str()).size(), left.size() + 1);

  auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(11);
  for (const auto& e : std::filesystem::directory_iterator(tmp.str())) {
    std::filesystem::last_write_time(e.path(), old);
  }
  EXPECT_EQ(RemoveStaleTemps(tmp.str()), static_cast<int>(left.size()));
  for (const auto& f : left) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  for (const auto& d : decoys) EXPECT_TRUE(std::filesystem::exists(tmp / d)) << d;
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "dir.tmp-77"));
  // The destination itself is a complete version.
  auto content = Read(dest);
  ASSERT_TRUE(content.has_value());
  EXPECT_TRUE(testing::ParseVersion(*content).has_value());
}

}  // namespace
}  // namespace velquora::atomicfile

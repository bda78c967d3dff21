// A writer killed at any moment leaves the destination as one complete
// version, never a torn or mixed file, and never older than the last version
// the writer reported as written.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "atomicfile/atomicfile.h"
#include "atomicfile/testhelper/versioned_content.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

extern char** environ;

namespace velquora::atomicfile {
namespace {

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

  // SIGSTOP, returning once the writer has stopped: what it left on disk
  // then stays as it is until Thaw or Kill.
  bool Freeze() {
    if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return false;
    int status = 0;
    return waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  void Thaw() {
    if (pid_ > 0) kill(pid_, SIGCONT);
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

std::vector<std::string> TempsIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (IsTempName(e.path().filename().string())) out.push_back(e.path().string());
  }
  return out;
}

// The size of the temporary the running writer is filling in `dir` (one not
// among `earlier`, the leftovers of writers killed before); nullopt while
// there is none, between two versions.
std::optional<uintmax_t> FreshTempSize(const std::string& dir, const std::vector<std::string>& earlier) {
  for (const auto& t : TempsIn(dir)) {
    if (std::find(earlier.begin(), earlier.end(), t) != earlier.end()) continue;
    std::error_code ec;
    auto size = std::filesystem::file_size(t, ec);
    if (!ec) return size;
  }
  return std::nullopt;
}

// Where a kill lands, found by watching the writer's progress in the
// directory rather than by timing it, so a slow or loaded machine shifts
// nothing: right after a version was reported (before its next write
// starts), while a temporary is being filled (at a random fill level), or
// once it holds a whole version and waits for its fsync and rename.
enum class KillAt { AfterReport, WhileFilling, Filled };

// Waits (polling without pause: a version takes milliseconds) until the
// writer, whose version under way is `next`, is where `at` says; false when
// it never got there.
bool AwaitKillPoint(KillAt at, uint64_t next, const std::string& dir,
                    const std::vector<std::string>& earlier, std::mt19937& rng) {
  using velquora::testing::WaitUntil;
  constexpr std::chrono::milliseconds kLimit(10000), kNoPause(0);
  switch (at) {
    case KillAt::AfterReport:
      return true;
    case KillAt::WhileFilling: {
      // The smallest version is 64 KiB; fill levels up to it hit every
      // version inside its writes.
      const uintmax_t level = std::uniform_int_distribution<uintmax_t>(1, 64 * 1024)(rng);
      return WaitUntil([&] { return FreshTempSize(dir, earlier).value_or(0) >= level; }, kLimit, kNoPause);
    }
    case KillAt::Filled: {
      // A temporary as long as a whole version: the one under way, or should
      // that moment slip past between two looks (a busy machine can let the
      // writer run far ahead of the looks), any later one of the round.
      std::set<uintmax_t> whole;
      for (uint64_t v = next; v < next + 100000; ++v) whole.insert(testing::VersionedSize(v));
      return WaitUntil(
          [&] {
            auto size = FreshTempSize(dir, earlier);
            return size && whole.contains(*size);
          },
          kLimit, kNoPause);
    }
  }
  return false;
}

TEST(CrashTest, KilledWriterNeverLeavesATornFile) {
  velquora::testing::TempDir tmp;
  const std::string dest = (tmp / "state.bin").string();
  ASSERT_TRUE(Write(dest, testing::VersionedContent(0), 0600).has_value());

  std::mt19937 rng(std::random_device{}());
  std::set<uint64_t> seen;
  uint64_t first = 1;
  constexpr KillAt kPoints[] = {KillAt::AfterReport, KillAt::WhileFilling, KillAt::Filled};
  for (int round = 0; round < 48; ++round, first += 100000) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<std::string> earlier = TempsIn(tmp.str());
    Writer writer(dest, first);
    ASSERT_TRUE(writer.started());
    // Let the writer finish 0 to 3 versions, then kill it inside the next.
    const int complete = round % 4;
    std::optional<uint64_t> last;
    for (int i = 0; i < complete; ++i) {
      last = writer.NextReported();
      ASSERT_TRUE(last.has_value()) << "writer stopped early";
    }
    const KillAt at = kPoints[(round / 4) % 3];
    EXPECT_TRUE(AwaitKillPoint(at, first + complete, tmp.str(), earlier, rng))
        << "kill point " << static_cast<int>(at);
    ASSERT_TRUE(writer.Kill()) << "writer exited on its own";

    auto content = Read(dest);
    ASSERT_TRUE(content.has_value()) << content.error().text();
    auto version = testing::ParseVersion(*content);
    ASSERT_TRUE(version.has_value()) << "torn file of " << content->size() << " bytes";
    if (last) {
      EXPECT_GE(*version, *last) << "a version reported as written was lost";
      EXPECT_LT(*version, first + 100000);
    }
    seen.insert(*version);
  }
  // Three of every four rounds completed at least one version of their own.
  EXPECT_GE(seen.size(), 36u);
}

TEST(CrashTest, LeftoverTemporariesOfKilledWritesAreSweptOnceStale) {
  velquora::testing::TempDir tmp;
  const std::string dest = (tmp / "state.bin").string();
  std::mt19937 rng(std::random_device{}());
  // Kill writers in the middle of their versions, each while it fills its
  // temporary file, which then stays behind.
  std::vector<std::string> left;
  for (int round = 0; round < 3; ++round) {
    Writer writer(dest, 1 + round * 1000);
    ASSERT_TRUE(writer.started());
    ASSERT_TRUE(writer.NextReported().has_value());
    // Between the look and the kill a loaded machine can let the writer
    // finish that version and rename it into place; frozen, it cannot, so
    // the kill lands only once a temporary is seen with the writer stopped.
    bool caught = false;
    for (int look = 0; look < 100 && !caught; ++look) {
      ASSERT_TRUE(AwaitKillPoint(KillAt::WhileFilling, 1 + round * 1000 + 1, tmp.str(), left, rng));
      ASSERT_TRUE(writer.Freeze());
      caught = FreshTempSize(tmp.str(), left).has_value();
      if (!caught) writer.Thaw();
    }
    ASSERT_TRUE(caught) << "the writer was never caught inside a write";
    ASSERT_TRUE(writer.Kill());
    left = TempsIn(tmp.str());
  }
  ASSERT_EQ(left.size(), 3u) << "a kill inside a write left no temporary";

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

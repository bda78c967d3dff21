/*
 * Runs Setup against temporary directories and compares what reaches the ring, the daily file and
 * test captures. The sinks are process-wide and outlast each test, so each test that looks at
 * Setup's results installs its own sinks first. Records are compared from the level field on,
 * because the time differs from run to run.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/local_time.h"
#include "logging/logging.h"
#include "support/temp_dir.h"

namespace velquora::logging {
namespace {

namespace fs = std::filesystem;
using velquora::testing::ReadFileOrEmpty;
using velquora::testing::TempDir;
using velquora::testing::WriteFileRaw;

// Builds the name by the same steps as Setup, from the local date at the moment of the call.
std::string TodayLogName() {
  return "app-" + base::FormatDateCompact(base::ToLocal(std::chrono::system_clock::now())) +
         ".log";
}

// Everything after the time field.
std::string AfterTime(const std::string& line) { return line.substr(line.find(' ')); }

// Puts content in today's file first, to show that Setup appends instead of truncating. Three of
// the four records pass the Info minimum, and the one logged after close reaches the ring alone.
TEST(SetupTest, WritesRecordsToRingAndDailyFile) {
  TempDir dir;
  WriteFileRaw(dir / TodayLogName(), "earlier run\n");
  auto [ring, close] = logging::Setup(dir.str(), Level::kInfo, 800);

  auto log = ForComponent("app");
  log.Info("启动", {{"version", "0.6.4"}});
  log.Debug("不该出现");
  // The default logger carries no component, so err follows msg directly; its value holds a space
  // and is therefore quoted.
  Default().Warn("连接失败", {{"err", base::Error("core: 内核未运行")}});
  close();
  log.Info("关闭之后");

  auto lines = ring->Snapshot();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(AfterTime(lines[0]), " level=INFO msg=启动 component=app version=0.6.4");
  EXPECT_EQ(AfterTime(lines[1]), R"( level=WARN msg=连接失败 err="core: 内核未运行")");
  EXPECT_EQ(AfterTime(lines[2]), " level=INFO msg=关闭之后 component=app");

  // Appended after the earlier run's content; nothing after close.
  EXPECT_EQ(ReadFileOrEmpty(dir / TodayLogName()),
            "earlier run\n" + lines[0] + "\n" + lines[1] + "\n");
}

#ifndef _WIN32
// The mask covers the owner, group and other bits, so any permission beyond owner read and write
// fails the comparison.
TEST(SetupTest, NewLogFileIsOwnerOnly) {
  TempDir dir;
  auto result = logging::Setup(dir.str(), Level::kInfo, 10);
  Default().Info("x");
  result.close();
  auto perms = fs::status(dir / TodayLogName()).permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}
#endif

TEST(SetupTest, EmptyDirectoryGivesRingOnly) {
  TempDir cwd_files;
  auto before = fs::current_path();
  // A file opened by a relative name would land in the current directory, so the test moves into
  // an empty one where a stray file would show.
  fs::current_path(cwd_files.path());
  auto [ring, close] = logging::Setup("", Level::kDebug, 5);
  Default().Debug("只进内存");
  close();
  // Restored before the assertions, so that a failing one cannot leave later tests in the
  // temporary directory.
  fs::current_path(before);

  ASSERT_EQ(ring->Snapshot().size(), 1u);
  EXPECT_EQ(AfterTime(ring->Snapshot()[0]), " level=DEBUG msg=只进内存");
  EXPECT_TRUE(fs::is_empty(cwd_files.path()));
}

// Passes a regular file as the log directory, so that the log file below it cannot be opened.
// Setup must still return a working ring and a close that can be called.
TEST(SetupTest, UnopenableDirectoryIsSilentAndRingStillWorks) {
  TempDir dir;
  WriteFileRaw(dir / "not-a-dir", "x");
  auto [ring, close] = logging::Setup((dir / "not-a-dir").string(), Level::kInfo, 5);
  Default().Error("仍然记录");
  close();
  ASSERT_EQ(ring->Snapshot().size(), 1u);
  EXPECT_EQ(AfterTime(ring->Snapshot()[0]), " level=ERROR msg=仍然记录");
}

// Each entry varies one condition: age on either side of seven days, a wrong extension, a wrong
// prefix, or a directory with a matching name. Only regular files that match the name and are old
// enough may go.
TEST(SetupTest, PrunesOnlyOldAppLogFiles) {
  TempDir dir;
  struct Entry {
    std::string name;
    bool directory;
    std::chrono::hours age;
    bool kept;
  } entries[] = {
      {"app-20200101.log", false, std::chrono::hours(24 * 8), false},
      {"app-20200102.log", false, std::chrono::hours(24 * 7 + 1), false},
      {"app-20200103.log", false, std::chrono::hours(24 * 6), true},
      {"app-20200101.txt", false, std::chrono::hours(24 * 8), true},
      {"other.log", false, std::chrono::hours(24 * 8), true},
      {"xapp-1.log", false, std::chrono::hours(24 * 8), true},
      {"app-old.log", true, std::chrono::hours(24 * 8), true},
  };
  for (const auto& e : entries) {
    fs::path p = dir / e.name;
    if (e.directory) {
      fs::create_directory(p);
    } else {
      WriteFileRaw(p, "old\n");
    }
    std::error_code ec;
    // The age is set through the modification time because pruning goes by that and not by the
    // date in the name.
    fs::last_write_time(p, fs::file_time_type::clock::now() - e.age, ec);
    // Windows runtimes cannot set a directory's time; files must take it.
    ASSERT_TRUE(!ec || e.directory) << e.name << ": " << ec.message();
  }

  auto result = logging::Setup(dir.str(), Level::kInfo, 5);
  result.close();

  for (const auto& e : entries) {
    EXPECT_EQ(fs::exists(dir / e.name), e.kept) << e.name;
  }
  // The file Setup has just created must survive its own pruning.
  EXPECT_TRUE(fs::exists(dir / TodayLogName()));
}

TEST(SetupTest, ConcurrentRecordsAreWholeLinesInFile) {
  TempDir dir;
  // The ring has room for more than the 1000 records written, so none is overwritten and it can be
  // compared with the whole file.
  auto [ring, close] = logging::Setup(dir.str(), Level::kInfo, 10'000);
  constexpr int kThreads = 4;
  constexpr int kRecords = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      auto log = ForComponent("t" + std::to_string(t));
      for (int i = 0; i < kRecords; ++i) log.Info("记录 一条", {{"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  // Called after the joins, since records logged after close would be in the ring but not in the
  // file.
  close();

  std::string file = ReadFileOrEmpty(dir / TodayLogName());
  std::string joined;
  for (const auto& line : ring->Snapshot()) joined += line + "\n";
  EXPECT_EQ(file, joined);  // same records, same order
  EXPECT_EQ(ring->Snapshot().size(), static_cast<size_t>(kThreads * kRecords));
  for (const auto& line : ring->Snapshot()) {
    // The search runs from the level to the component in one string, so a line mixed from two
    // records would not match.
    ASSERT_NE(line.find(R"( level=INFO msg="记录 一条" component=t)"), std::string::npos) << line;
  }
}

// One logger is made before Setup and one during the capture; both must reach the capture, because
// sinks are looked up for each record.
TEST(CaptureTest, SeesEveryLevelFromLoggersMadeBeforeAndAfter) {
  TempDir dir;
  auto early = ForComponent("panel");
  auto [ring, close] = logging::Setup(dir.str(), Level::kWarn, 10);
  {
    CaptureForTest capture;
    auto late = ForComponent("store");
    early.Debug("调试信息", {{"k", "v"}});
    late.Info("已保存");
    late.Error("失败");

    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(AfterTime(lines[0]), " level=DEBUG msg=调试信息 component=panel k=v");
    EXPECT_EQ(AfterTime(lines[1]), " level=INFO msg=已保存 component=store");
    EXPECT_TRUE(capture.Contains("msg=失败"));
    EXPECT_FALSE(capture.Contains("不存在"));
  }
  early.Error("之后");
  close();
  // The installed sinks only took what reached the minimum level.
  auto lines = ring->Snapshot();
  // With a Warn minimum the ring holds only the two Error records: one logged during the capture,
  // the other after it ended.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("msg=失败"), std::string::npos);
  EXPECT_NE(lines[1].find("msg=之后"), std::string::npos);
}

// The record is at Debug level and is looked for in the capture alone, so the result does not
// depend on which sinks are installed.
TEST(CaptureTest, CapturesBeforeSetupToo) {
  CaptureForTest capture;
  ForComponent("app").Debug("早期");
  EXPECT_TRUE(capture.Contains("level=DEBUG msg=早期 component=app"));
}

}  // namespace
}  // namespace velquora::logging

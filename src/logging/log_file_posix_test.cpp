// The daily log file holds the user's activity: another user must never be
// able to open it, not even for the moment between its creation and a later
// change of its permission.
#include "logging/log_file.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velquora::logging {
namespace {

namespace fs = std::filesystem;

constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

fs::path Name(const testing::TempDir& dir, int i) {
  return dir / ("velquora-" + std::to_string(i) + ".log");
}

TEST(LogFile, NewFileIsOwnerOnlyFromItsCreation) {
  testing::TempDir dir;
  std::atomic<int> current{0};
  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::atomic<int> wider{0};
  // Watches the file being opened next, as another user's program could.
  std::thread watcher([&] {
    while (!done) {
      std::error_code ec;
      auto st = fs::status(Name(dir, current.load()), ec);
      if (ec || !fs::exists(st)) continue;
      ++seen;
      if ((st.permissions() & fs::perms::all) != kOwnerOnly) ++wider;
    }
  });
  for (int i = 0; i < 400; ++i) {
    current = i;
    auto f = LogFile::Open(Name(dir, i));
    ASSERT_NE(f, nullptr);
    f->Write("x\n");
    f->Close();
  }
  done = true;
  watcher.join();
  EXPECT_GT(seen, 0);
  EXPECT_EQ(wider, 0) << "a new log file was visible with wider permission";
}

TEST(LogFile, ExistingFileKeepsItsPermissionAndIsAppended) {
  testing::TempDir dir;
  fs::path p = dir / "old.log";
  testing::WriteFileRaw(p.string(), "earlier\n");
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto f = LogFile::Open(p);
  ASSERT_NE(f, nullptr);
  f->Write("later\n");
  f->Close();
  EXPECT_EQ(testing::ReadFileOrEmpty(p), "earlier\nlater\n");
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, kOwnerOnly | fs::perms::group_read);
}

TEST(LogFile, UnopenableFileIsNull) {
  testing::TempDir dir;
  EXPECT_EQ(LogFile::Open(dir / "missing-dir" / "x.log"), nullptr);
  EXPECT_EQ(LogFile::Open(dir.path()), nullptr);  // a directory
}

}  // namespace
}  // namespace velquora::logging

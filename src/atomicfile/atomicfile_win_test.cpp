// Windows refuses to replace, read or delete a file that another handle holds
// open without the matching share mode. These tests hold such a handle and
// check that the retry rule waits out a short hold and gives up on a long
// one. They use real time because the point is the operating system's lock.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "atomicfile/atomicfile.h"
#include "base/utf8_path.h"
#include "support/temp_dir.h"

namespace velquora::atomicfile {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using velquora::base::PathUtf8;
using velquora::testing::ReadFileOrEmpty;
using velquora::testing::TempDir;
using velquora::testing::WriteFileRaw;

// Holds `path` open with the given share mode on another thread, releasing it
// after `hold`. The constructor returns once the handle is open.
class Holder {
 public:
  Holder(const fs::path& path, DWORD share, milliseconds hold) {
    handle_ = CreateFileW(path.wstring().c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) return;
    thread_ = std::thread([this, hold] {
      std::this_thread::sleep_for(hold);
      CloseHandle(handle_);
    });
  }
  ~Holder() {
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::thread thread_;
};

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t).count();
}

TEST(AtomicFileWinTest, ShortHoldsAreWaitedOut) {
  TempDir tmp;
  const fs::path dest = tmp / "settings.json";
  struct Case {
    const char* what;
    DWORD share;
    std::function<bool()> op;
  } cases[] = {
      {"replace", FILE_SHARE_READ | FILE_SHARE_WRITE,
       [&] { return Write(PathUtf8(dest), "new", 0600).has_value() && ReadFileOrEmpty(dest) == "new"; }},
      {"read", 0, [&] { return Read(PathUtf8(dest)).value_or("") == "old"; }},
      {"remove", FILE_SHARE_READ | FILE_SHARE_WRITE,
       [&] { return Remove(PathUtf8(dest)).has_value() && !fs::exists(dest); }},
  };
  for (const auto& c : cases) {
    WriteFileRaw(dest, "old");
    Holder holder(dest, c.share, milliseconds(100));
    ASSERT_TRUE(holder.ok()) << c.what;
    EXPECT_TRUE(c.op()) << c.what;
  }
}

TEST(AtomicFileWinTest, ALongHoldFailsAfterTheRetryWindow) {
  TempDir tmp;
  const fs::path dest = tmp / "config.yaml";
  WriteFileRaw(dest, "old");
  Holder holder(dest, FILE_SHARE_READ | FILE_SHARE_WRITE, milliseconds(2000));
  ASSERT_TRUE(holder.ok());

  const auto start = Clock::now();
  auto st = Write(PathUtf8(dest), "new", 0600);
  const int64_t took = MsSince(start);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), ::testing::StartsWith("改名到 " + PathUtf8(dest) + ": "));
  EXPECT_GE(took, 450);
  EXPECT_LT(took, 1900);
  EXPECT_EQ(ReadFileOrEmpty(dest), "old");
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    EXPECT_EQ(e.path().filename(), "config.yaml");
  }
}

TEST(AtomicFileWinTest, MissingFilesFailAtOnce) {
  TempDir tmp;
  const auto start = Clock::now();
  auto r = Read(PathUtf8(tmp / "missing.json"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::NotExist())) << r.error().text();
  EXPECT_TRUE(Remove(PathUtf8(tmp / "missing.json")).has_value());
  EXPECT_LT(MsSince(start), 200);
}

}  // namespace
}  // namespace velquora::atomicfile

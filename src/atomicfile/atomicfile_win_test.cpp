// Windows refuses to replace, read or delete a file that another handle holds
// open without the matching share mode. These tests hold such a handle and
// check that the operations take the refusal for a short one: they pause and
// try again, succeed once the handle is gone, and give up when it stays for
// the whole retry window. The pauses run on a manual clock.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "atomicfile/atomicfile.h"
#include "base/clock.h"
#include "base/notification.h"
#include "base/utf8_path.h"
#include "support/temp_dir.h"

namespace velquora::atomicfile {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using velquora::base::PathUTF8;
using velquora::testing::ReadFileOrEmpty;
using velquora::testing::TempDir;
using velquora::testing::WriteFileRaw;

// Holds `path` open with the given share mode until Release or the end of
// its scope.
class Holder {
 public:
  Holder(const fs::path& path, DWORD share) {
    handle_ = CreateFileW(path.wstring().c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  ~Holder() { Release(); }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
  void Release() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Runs one operation on its own thread against a manual clock.
class OnClock {
 public:
  explicit OnClock(std::function<bool(base::Clock&)> op)
      : thread_([this, op = std::move(op)] {
          ok_ = op(clock_);
          done_.Notify();
        }) {}
  ~OnClock() {
    // Should the operation still be waiting (a failed expectation), time
    // runs out for it rather than the test hanging.
    while (!done_.HasBeenNotified()) {
      clock_.Advance(std::chrono::seconds(1));
      done_.WaitFor(milliseconds(1));
    }
    thread_.join();
  }
  // Whether the operation has gone to sleep before its next attempt.
  bool Pausing() { return clock_.WaitForTimers(1); }
  // Moves time on, one pause at a time, until the operation ends; returns
  // whether it succeeded and how long it took on the clock.
  std::pair<bool, milliseconds> Finish() {
    while (!done_.WaitFor(milliseconds(0))) {
      if (clock_.WaitForTimers(1, milliseconds(10))) clock_.Advance(milliseconds(1));
    }
    return {ok_, std::chrono::duration_cast<milliseconds>(clock_.Now() - start_)};
  }
  bool Done(milliseconds limit) { return done_.WaitFor(limit); }

 private:
  base::ManualClock clock_;
  const base::TimePoint start_ = clock_.Now();
  base::Notification done_;
  bool ok_ = false;
  std::thread thread_;
};

TEST(AtomicFileWinTest, ShortHoldsAreWaitedOut) {
  TempDir tmp;
  const fs::path dest = tmp / "settings.json";
  const std::string path = PathUTF8(dest);
  struct Case {
    const char* what;
    DWORD share;
    std::function<bool(base::Clock&)> op;
    std::function<bool()> after;
  } cases[] = {
      {"replace", FILE_SHARE_READ | FILE_SHARE_WRITE,
       [&](base::Clock& c) {
         return internal::WriteFrom(c, path, [](Writer& w) { return w.Write("new"); }, 0600).has_value();
       },
       [&] { return ReadFileOrEmpty(dest) == "new"; }},
      {"read", 0, [&](base::Clock& c) { return internal::Read(c, path).value_or("") == "old"; },
       [&] { return ReadFileOrEmpty(dest) == "old"; }},
      {"remove", FILE_SHARE_READ | FILE_SHARE_WRITE,
       [&](base::Clock& c) { return internal::Remove(c, path).has_value(); },
       [&] { return !fs::exists(dest); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileRaw(dest, "old");
    Holder holder(dest, c.share);
    ASSERT_TRUE(holder.ok());
    OnClock run(c.op);
    // Refused, and pausing rather than failing.
    ASSERT_TRUE(run.Pausing());
    holder.Release();
    auto [ok, took] = run.Finish();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(c.after());
    EXPECT_LT(took, milliseconds(500));
  }
}

TEST(AtomicFileWinTest, ALongHoldFailsAfterTheRetryWindow) {
  TempDir tmp;
  const fs::path dest = tmp / "config.yaml";
  const std::string path = PathUTF8(dest);
  WriteFileRaw(dest, "old");
  Holder holder(dest, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(holder.ok());

  base::Status st;
  OnClock run([&](base::Clock& c) {
    st = internal::WriteFrom(c, path, [](Writer& w) { return w.Write("new"); }, 0600);
    return st.has_value();
  });
  auto [ok, took] = run.Finish();
  ASSERT_FALSE(ok);
  EXPECT_THAT(st.error().text(), ::testing::StartsWith("改名到 " + path + ": "));
  // The window is 500 ms from the first attempt; the last pause is 32 ms.
  EXPECT_GE(took, milliseconds(500));
  EXPECT_LE(took, milliseconds(532));
  EXPECT_EQ(ReadFileOrEmpty(dest), "old");
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    EXPECT_EQ(e.path().filename(), "config.yaml");
  }
}

TEST(AtomicFileWinTest, MissingFilesFailAtOnce) {
  TempDir tmp;
  const std::string missing = PathUTF8(tmp / "missing.json");
  base::Result<std::string> r = base::Fail(base::Error("not read"));
  OnClock read([&](base::Clock& c) {
    r = internal::Read(c, missing);
    return r.has_value();
  });
  // Done without any pause: the clock is never moved.
  ASSERT_TRUE(read.Done(milliseconds(10000)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::NotExist())) << r.error().text();
  OnClock remove([&](base::Clock& c) { return internal::Remove(c, missing).has_value(); });
  ASSERT_TRUE(remove.Done(milliseconds(10000)));
  EXPECT_TRUE(remove.Finish().first);
}

}  // namespace
}  // namespace velquora::atomicfile

#include "app/usage.h"

#include <clocale>
#include <cstdlib>

#include <gtest/gtest.h>

#include "app/fakes_test.h"
#include "core/api.h"
#include "support/temp_dir.h"

namespace velquora::app {
namespace {

TEST(RateOfTest, LastMultiplierInTheName) {
  const std::pair<const char*, double> cases[] = {
      {"香港 01 2x", 2},      {"日本 0.5×", 0.5},    {"美国 1.5x 高速 3X", 3},
      {"台湾 0x", 1},         {"新加坡", 1},          {"x2 不是倍率", 1},
      {"韩国 10 x", 10},      {"1.x 半个", 1},        {"英国 2.5×专线", 2.5},
      {"德国 3xx", 3},        {"", 1},
  };
  for (const auto& [name, want] : cases) EXPECT_DOUBLE_EQ(RateOf(name), want) << name;
}

#ifndef _WIN32
// GTK sets the process's locale from the environment; under a comma-decimal
// one the rate must read as it does everywhere else. (The locale is built
// for the test with localedef, so this runs where GTK does.)
TEST(RateOfTest, CommaDecimalLocaleReadsTheSameRate) {
  testing::TempDir dir;
  const std::string cmd = "localedef -i de_DE -f UTF-8 '" + dir.str() + "/de_DE.UTF-8' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    if (std::getenv("CI")) FAIL() << "localedef could not build de_DE.UTF-8";
    GTEST_SKIP() << "localedef could not build de_DE.UTF-8";
  }
  setenv("LOCPATH", dir.str().c_str(), 1);
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
  // The locale is in effect: the C library now reads "1.5" as 1.
  EXPECT_DOUBLE_EQ(std::strtod("1.5", nullptr), 1);
  const std::pair<const char*, double> cases[] = {
      {"香港 1.5x", 1.5}, {"日本 0.5×", 0.5}, {"美国 2,5x", 5}, {"台湾 3x", 3}};
  for (const auto& [name, want] : cases) EXPECT_DOUBLE_EQ(RateOf(name), want) << name;
  std::setlocale(LC_NUMERIC, before.c_str());
  unsetenv("LOCPATH");
}
#endif

core::Connections Snap(int64_t up, int64_t down, std::vector<core::Connection> items) {
  return core::Connections{up, down, std::move(items)};
}

TEST(UsageTrackerTest, CountsProxiedAndBilledBytesPerConnection) {
  UsageTracker t;
  StartTracker(t, 100);
  auto s1 = Snap(600, 900, {{"a", 200, 300, "香港 2x"}, {"b", 400, 600, "DIRECT"}});
  ApplySnapshot(t, &s1);
  auto v = ViewOf(t);
  EXPECT_EQ(v->UploadBytes, 600);
  EXPECT_EQ(v->DownloadBytes, 900);
  EXPECT_EQ(v->ProxiedBytes, 500);   // "DIRECT" is not a node
  EXPECT_EQ(v->BilledBytes, 1000);   // 500 at 2x
  EXPECT_EQ(v->NodeName, "香港 2x");
  EXPECT_DOUBLE_EQ(v->Rate, 2);

  // Only the growth of a known connection counts; a closed one drops out and
  // a new one with the same identifier later counts from zero. (The core's
  // totals here hold nothing beyond what the open connections carried.)
  auto s2 = Snap(700, 901, {{"a", 250, 350, "香港 2x"}, {"c", 1, 0, "reject"}});
  ApplySnapshot(t, &s2);
  v = ViewOf(t);
  EXPECT_EQ(v->ProxiedBytes, 600);
  EXPECT_EQ(v->BilledBytes, 1200);
  auto s3 = Snap(705, 906, {{"b", 5, 5, "日本 0.5x"}});
  ApplySnapshot(t, &s3);
  v = ViewOf(t);
  EXPECT_EQ(v->ProxiedBytes, 610);
  EXPECT_EQ(v->BilledBytes, 1205);
  EXPECT_EQ(v->NodeName, "日本 0.5x");
}

// The core's totals also hold what no counter shows (the last stretch of
// connections that closed since the last poll, those that opened and closed
// in between) and, read at another instant, bytes the counters show only
// later. Counters are billed exactly; the rest is held until the next poll
// has had its chance to explain it, then put down by the session's mix, and
// what is held when the session ends likewise. Nothing is billed twice, and
// the built-in outbounds never.
TEST(UsageTrackerTest, BytesOnlyTheTotalsShowAreHeldThenSharedByTheSessionsMix) {
  struct Case {
    const char* what;
    std::vector<core::Connections> polls;
    int64_t proxied, billed;          // after the polls
    int64_t end_proxied, end_billed;  // once the session has ended
  };
  const Case cases[] = {
      {"a node connection's last stretch waits for the next poll",
       {Snap(40, 60, {{"a", 40, 60, "香港 2x"}}), Snap(40, 110, {})}, 100, 200, 150, 300},
      {"... and is billed when that poll cannot explain it",
       {Snap(40, 60, {{"a", 40, 60, "香港 2x"}}), Snap(40, 110, {}), Snap(40, 110, {})}, 150, 300, 150, 300},
      {"direct connections are never billed",
       {Snap(50, 50, {{"d", 50, 50, "DIRECT"}}), Snap(100, 300, {}), Snap(100, 300, {})}, 0, 0, 0, 0},
      {"short connections between polls follow the session's mix",
       {Snap(0, 100, {{"a", 0, 100, "香港 2x"}}), Snap(0, 100, {{"a", 0, 100, "香港 2x"}}),
        Snap(0, 300, {{"a", 0, 100, "香港 2x"}}), Snap(0, 300, {{"a", 0, 100, "香港 2x"}})},
       300, 600, 300, 600},
      {"direct and two nodes at different rates",
       {Snap(0, 400, {{"a", 0, 100, "香港 2x"}, {"b", 0, 100, "日本 0.5x"}, {"d", 0, 200, "DIRECT"}}),
        Snap(0, 800, {}), Snap(0, 800, {})},
       400, 500, 400, 500},
      {"with nothing to go by the bytes stay unbilled", {Snap(200, 300, {}), Snap(200, 300, {})}, 0, 0, 0, 0},
      {"... until a poll shows where traffic goes",
       {Snap(0, 500, {}), Snap(0, 600, {{"a", 0, 100, "香港 2x"}})}, 500, 1000, 600, 1200},
      {"totals behind the counters are not counted twice",
       {Snap(0, 50, {{"a", 0, 100, "香港 2x"}}), Snap(0, 100, {{"a", 0, 100, "香港 2x"}})}, 100, 200, 100, 200},
      {"... nor when the connection closes before they catch up",
       {Snap(0, 50, {{"a", 0, 100, "香港 2x"}}), Snap(0, 100, {})}, 100, 200, 100, 200},
      {"totals ahead of the counters are explained by the next poll's",
       {Snap(0, 150, {{"a", 0, 100, "香港 2x"}}), Snap(0, 250, {{"a", 0, 250, "香港 2x"}})}, 250, 500, 250, 500},
      {"... also across polls of steady traffic",
       {Snap(0, 150, {{"a", 0, 100, "香港 2x"}}), Snap(0, 350, {{"a", 0, 300, "香港 2x"}}),
        Snap(0, 550, {{"a", 0, 500, "香港 2x"}}), Snap(0, 600, {{"a", 0, 600, "香港 2x"}})},
       600, 1200, 600, 1200},
      {"ended while bytes are held: they follow the mix, direct unbilled",
       {Snap(0, 300, {{"a", 0, 100, "洛杉矶 3x"}, {"d", 0, 200, "DIRECT"}}), Snap(0, 600, {})},
       100, 300, 200, 600},
  };
  for (const auto& c : cases) {
    UsageTracker t;
    StartTracker(t, 1);
    for (const auto& p : c.polls) ApplySnapshot(t, &p);
    auto v = ViewOf(t);
    EXPECT_EQ(v->UploadBytes + v->DownloadBytes,
              c.polls.back().UploadTotal + c.polls.back().DownloadTotal)
        << c.what;
    EXPECT_EQ(v->ProxiedBytes, c.proxied) << c.what;
    EXPECT_EQ(v->BilledBytes, c.billed) << c.what;
    EXPECT_TRUE(StopTracker(t));
    EXPECT_EQ(t.proxied, c.end_proxied) << c.what;
    auto rec = RecordOf(t, 2);
    ASSERT_TRUE(rec) << c.what;
    EXPECT_EQ(rec->Billed, c.end_billed) << c.what;
    EXPECT_EQ(rec->Up + rec->Down, v->UploadBytes + v->DownloadBytes) << c.what;
  }
}

TEST(UsageTrackerTest, CoreCountersResetKeepsTotalsRising) {
  UsageTracker t;
  StartTracker(t, 1);
  auto a = Snap(1000, 2000, {{"a", 1000, 2000, "n"}});
  ApplySnapshot(t, &a);
  auto b = Snap(100, 50, {{"a", 100, 50, "n"}});
  ApplySnapshot(t, &b);
  auto v = ViewOf(t);
  EXPECT_EQ(v->UploadBytes, 1100);
  EXPECT_EQ(v->DownloadBytes, 2050);
  EXPECT_EQ(v->ProxiedBytes, 3150);  // the reset connection counts again from zero

  // Held bytes of the old run: no counter of the new one explains them.
  UsageTracker h;
  StartTracker(h, 1);
  auto ahead = Snap(0, 150, {{"a", 0, 100, "n 2x"}});
  auto restarted = Snap(0, 20, {{"a", 0, 20, "n 2x"}});
  ApplySnapshot(h, &ahead);
  ApplySnapshot(h, &restarted);
  v = ViewOf(h);
  EXPECT_EQ(v->DownloadBytes, 170);
  EXPECT_EQ(v->ProxiedBytes, 170);
  EXPECT_EQ(v->BilledBytes, 340);
}

TEST(UsageTrackerTest, InactiveTrackerIgnoresSnapshotsAndRoundsHalvesUp) {
  UsageTracker t;
  auto s = Snap(5, 0, {{"a", 5, 0, "n 0.5x"}});
  ApplySnapshot(t, &s);
  EXPECT_EQ(ViewOf(t), nullptr);
  StartTracker(t, 1);
  EXPECT_FALSE(RecordOf(t, 2).has_value());  // nothing moved: no record
  ApplySnapshot(t, &s);
  ApplySnapshot(t, nullptr);
  EXPECT_EQ(ViewOf(t)->BilledBytes, 3);  // 2.5 weighted bytes
  auto rec = RecordOf(t, 9);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->At, 9);
  EXPECT_EQ(rec->Up, 5);
  EXPECT_EQ(rec->Down, 0);
  EXPECT_EQ(rec->Billed, 3);
  EXPECT_TRUE(StopTracker(t));
  EXPECT_FALSE(StopTracker(t));
}

using UsageTest = AppFixture;

TEST_F(UsageTest, SessionsFileRecordsNewestFirstOnlyWhenTrafficMoved) {
  ASSERT_TRUE(Connect());
  app()->Disconnect();
  EXPECT_TRUE(app()->TrafficHistory().empty());

  for (int i = 1; i <= 51; ++i) store->AppendTrafficRecord({i, i, 0, i});
  control->connections = [](const base::Context&) -> base::Result<core::Connections> {
    return core::Connections{7, 8, {}};
  };
  ASSERT_TRUE(Connect());
  // Disconnecting before a poll has delivered bytes would leave no record, so wait for the first
  // counted upload.
  Drive([&] {
    while (app()->State().Session->UploadBytes == 0) std::this_thread::yield();
  });
  clock.Advance(1h);
  app()->Disconnect();
  auto h = app()->TrafficHistory();
  ASSERT_EQ(h.size(), 50u);
  EXPECT_EQ(h[0].UploadBytes, 7);
  EXPECT_EQ(h[0].UsedBytes, 15);
  EXPECT_EQ(h[0].At, store::UnixSeconds(clock.Now()));
  // 51 seeded records and the new session make 52; with 50 kept, those stamped 1 and 2 are gone.
  EXPECT_EQ(h[49].At, 3);  // the oldest fell off
  EXPECT_EQ(app()->State().Session, nullptr);

  app()->ClearTrafficHistory();
  EXPECT_TRUE(app()->TrafficHistory().empty());
}

TEST_F(UsageTest, FailingPollsWhileTheCoreRunsOnlyKeepCounting) {
  control->connections = [](const base::Context&) -> base::Result<core::Connections> {
    return base::Fail(base::Error("core-api: 500"));
  };
  ASSERT_TRUE(Connect());
  for (int i = 0; i < 10; ++i) clock.Advance(1s);
  app()->Close();
  EXPECT_EQ(app()->State().Conn, ConnState::Connected);
}

}  // namespace
}  // namespace velquora::app

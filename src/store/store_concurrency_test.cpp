// Overlapping read-modify-writes of one file must not lose updates.
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/store_test_util.h"

namespace velquora::store {
namespace {

// Also the expected count for the shared address, since each thread adds one failure to it.
constexpr int kThreads = 8;

template <typename Fn>
void RunConcurrently(int threads, Fn fn) {
  // Joining every thread before returning keeps the callers' by-reference captures alive while fn
  // runs, and lets the checks that follow read a settled file.
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(fn, t);
  for (auto& th : pool) th.join();
}

TEST_F(StoreTest, ConcurrentLoginFailuresAreAllCounted) {
  // Every thread counts three failures of its own address and one of a
  // shared one; a lost update shows up as a smaller count.
  RunConcurrently(kThreads, [&](int t) {
    for (int i = 0; i < 3; ++i) store_->RecordLoginFailure("user" + std::to_string(t) + "@x.y", false);
    store_->RecordLoginFailure("Shared@X.Y", false);
  });
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(store_->LoginStateFor("user" + std::to_string(t) + "@x.y").Failures, 3) << t;
  }
  EXPECT_EQ(store_->LoginStateFor("shared@x.y").Failures, kThreads);
}

// Clears and failures rewrite the same table. A lost update would bring back a cleared "c" entry,
// with count 1, or drop a new "k" entry.
TEST_F(StoreTest, ConcurrentClearsAndFailuresKeepOtherEntries) {
  for (int t = 0; t < kThreads; ++t) store_->RecordLoginFailure("c" + std::to_string(t) + "@x.y", false);
  RunConcurrently(kThreads, [&](int t) {
    store_->ClearLoginFailures("c" + std::to_string(t) + "@x.y");
    store_->RecordLoginFailure("k" + std::to_string(t) + "@x.y", false);
  });
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(store_->LoginStateFor("c" + std::to_string(t) + "@x.y").Failures, 0);
    EXPECT_EQ(store_->LoginStateFor("k" + std::to_string(t) + "@x.y").Failures, 1);
  }
}

TEST_F(StoreTest, ConcurrentTrafficAppendsAreAllKept) {
  constexpr int kPerThread = 5;
  RunConcurrently(kThreads, [&](int t) {
    // The time stamp is unique per record: thread 3 writes 300 to 304. The total of 8 * 5 = 40
    // stays under the cap of 50, so trimming cannot hide a lost append.
    for (int i = 0; i < kPerThread; ++i) store_->AppendTrafficRecord({t * 100 + i, 1, 1, 1});
  });
  std::vector<TrafficRecord> got;
  ASSERT_TRUE(store_->ReadJSON(kTrafficHistoryFile, got));
  ASSERT_EQ(got.size(), size_t(kThreads * kPerThread));
  std::set<int64_t> ats;
  for (const auto& r : got) ats.insert(r.At);
  EXPECT_EQ(ats.size(), got.size());
}

TEST_F(StoreTest, ConcurrentSettingsUpdatesOfDifferentKeysAllSurvive) {
  // One thread per case of the switch, each setting its own field. A thread's own updates run in
  // order, so Node must end at "node-9" however the threads interleave.
  RunConcurrently(4, [&](int t) {
    for (int i = 0; i < 10; ++i) {
      store_->UpdateSettings([&](Settings& s) {
        switch (t) {
          case 0: s.Mode = "tun"; break;
          case 1: s.Node = "node-" + std::to_string(i); break;
          case 2: s.RemoteDNS = true; break;
          default: s.Routing = "global"; break;
        }
      });
    }
  });
  Settings s;
  ASSERT_TRUE(store_->ReadJSON(kSettingsFile, s));
  EXPECT_EQ(s.Mode, "tun");
  EXPECT_EQ(s.Node, "node-9");
  EXPECT_TRUE(s.RemoteDNS);
  EXPECT_EQ(s.Routing, "global");
}

}  // namespace
}  // namespace velquora::store

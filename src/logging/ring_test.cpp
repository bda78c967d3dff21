/*
 * Checks the ring through its public calls: which lines survive at a given capacity, how input is
 * cut into lines, and that snapshots are independent copies. The last test runs several writers
 * against a reader to check that locking keeps lines whole and in order.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "logging/ring.h"

namespace velquora::logging {
namespace {

// Both ends are included, so Numbered(2, 801) has 800 lines; when to is below from the result is
// empty.
std::vector<std::string> Numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("line " + std::to_string(i));
  return out;
}

TEST(RingTest, KeepsNewestLinesOldestFirst) {
  struct Case {
    int capacity;
    int written;
    std::vector<std::string> want;
  } cases[] = {
      {800, 801, Numbered(2, 801)},
      {800, 3, Numbered(1, 3)},
      {3, 3, Numbered(1, 3)},
      {3, 7, Numbered(5, 7)},
      {0, 3, Numbered(3, 3)},
      {-5, 3, Numbered(3, 3)},
      {5, 0, {}},
  };
  for (const auto& tc : cases) {
    auto ring = NewRing(tc.capacity);
    for (const auto& line : Numbered(1, tc.written)) ring->Write(line + "\n");
    EXPECT_EQ(ring->Snapshot(), tc.want) << tc.capacity << "/" << tc.written;
  }
}

// A carriage return is ordinary text to the ring, hence "a\r" in the last case. The returned
// length counts the dropped line feeds too.
TEST(RingTest, WriteSplitsLinesDropsEmptyOnesAndReportsFullLength) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"a\n\nb\n\n", {"a", "b"}},
      {"\n\n", {}},
      {"", {}},
      {"no newline", {"no newline"}},
      {"\nx\ny", {"x", "y"}},
      {"a\r\n", {"a\r"}},
  };
  for (const auto& tc : cases) {
    auto ring = NewRing(10);
    EXPECT_EQ(ring->Write(tc.in), tc.in.size());
    EXPECT_EQ(ring->Snapshot(), tc.want) << tc.in;
  }
}

TEST(RingTest, SnapshotIsACopy) {
  auto ring = NewRing(2);
  ring->Write("a\n");
  auto snap = ring->Snapshot();
  ring->Write("b\nc\n");
  EXPECT_EQ(snap, std::vector<std::string>{"a"});
  EXPECT_EQ(ring->Snapshot(), (std::vector<std::string>{"b", "c"}));
}

// Snapshots taken while writers run hold whole lines in each writer's order.
TEST(RingTest, ConcurrentWritersAndSnapshotsStayConsistent) {
  auto ring = NewRing(64);
  constexpr int kWriters = 4;
  constexpr int kLines = 2000;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) {
        ring->Write("w" + std::to_string(w) + " " + std::to_string(i) + "\n");
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    std::vector<int> last(kWriters, -1);
    for (const auto& line : ring->Snapshot()) {
      ASSERT_EQ(line[0], 'w') << line;
      int w = line[1] - '0';
      int n = std::stoi(line.substr(3));
      // Numbers may skip, since older lines are overwritten between snapshots, but within one
      // snapshot each writer's must rise. Starting from -1 lets 0 pass.
      ASSERT_GT(n, last[w]) << "writer " << w << " out of order";
      last[w] = n;
    }
  }
  for (auto& t : writers) t.join();
  // The writers push 8000 lines in total, so the 64 slots are all in use.
  EXPECT_EQ(ring->Snapshot().size(), 64u);
}

}  // namespace
}  // namespace velquora::logging

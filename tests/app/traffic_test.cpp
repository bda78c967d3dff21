// The usage figures App shows and files, against what the sandbox's relays
// counted for the same traffic: many short downloads through one node, and
// bursts of direct downloads and downloads through two nodes with different
// rates, with App's polls landing in the middle of them.
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include "app/app_fixture.h"

namespace velquora::app {
namespace {

// One download through the core's mixed port: a tunnel to the server, then
// everything it sends until it hangs up. Returns the payload bytes read;
// `arrived`, when given, counts them as they come.
int64_t Download(int mixed, uint16_t server, const std::string& host = "127.0.0.1",
                 std::atomic<int64_t>* arrived = nullptr) {
  auto fd = sandbox::DialFrom("", "127.0.0.1", static_cast<uint16_t>(mixed));
  if (!fd) return -1;
  std::string connect = fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\n\r\n", host, server);
  if (!sandbox::WriteAll(fd->get(), connect.data(), connect.size())) return -1;
  std::string head;
  char buf[65536];
  int64_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n <= 0) break;
    if (head.find("\r\n\r\n") == std::string::npos) {
      head.append(buf, static_cast<size_t>(n));
      auto end = head.find("\r\n\r\n");
      if (end != std::string::npos) {
        got += static_cast<int64_t>(head.size() - end - 4);
        if (arrived) *arrived += static_cast<int64_t>(head.size() - end - 4);
      }
      continue;
    }
    got += n;
    if (arrived) *arrived += n;
  }
  return got;
}

// The test drives App's usage polls itself (the manual clock), between the
// phases of the traffic it makes.
class TrafficTest : public AppIntegrationTest {
 protected:
  // One of App's usage polls, and only one: the clock moves a poll's length
  // once the last poll's figures are out, so no tick is ever left waiting
  // and no poll's time limit runs out while it is answered.
  bool Poll() {
    const auto was = app_->State().Session;
    clock_.Advance(1s);
    return Until([&] { return app_->State().Session != was; });
  }
  // Polls until the session's figures satisfy cond.
  template <typename Cond>
  bool PollUntil(Cond cond) {
    for (int i = 0; i < 20; ++i) {
      if (!Poll()) return false;
      auto s = app_->State().Session;
      if (s && cond(*s)) return true;
    }
    return false;
  }
  // Until the core lists n connections: those that ended have left its
  // table, so the next poll finds none of them still open. (Asked beside
  // App, which does not see these answers.)
  bool Listing(size_t n) {
    return Until([&] {
      auto c = control_->Connections(*Ctx());
      return c && c->Items.size() == n;
    });
  }
  // The first poll, once the usage watcher is waiting for it.
  bool FirstPoll() {
    return Until([&] { return watched_.Pending(1s) > 0; }) && Poll();
  }

  static int64_t Moved(const SessionView& s) { return s.UploadBytes + s.DownloadBytes; }
};

// Each download sends half, a poll sees all of them open, and the other
// halves then go between two polls.
TEST_F(TrafficTest, ProxiedAndBilledBytesMatchWhatTheRelayCarried) {
  constexpr int kDownloads = 200;
  constexpr size_t kSize = 1 << 20;
  const std::string payload(kSize, 'x');
  std::mutex mu;
  std::condition_variable cv;
  bool go_on = false;
  auto server = sandbox::Listener::Start("127.0.0.1", 0, [&](sandbox::Fd conn, const std::string&) {
    if (!sandbox::WriteAll(conn.get(), payload.data(), kSize / 2)) return;
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 20s, [&] { return go_on; });
    }
    sandbox::WriteAll(conn.get(), payload.data() + kSize / 2, kSize - kSize / 2);
    ::shutdown(conn.get(), SHUT_WR);
  });
  ASSERT_TRUE(server);
  auto go = [&] {
    std::lock_guard lock(mu);
    go_on = true;
    cv.notify_all();
  };

  ASSERT_TRUE(app_->Connect(*Ctx()));
  // What the connect's own check carried is not part of it.
  ASSERT_TRUE(FirstPoll());
  const uint64_t relay_before = fast_->BytesUp() + fast_->BytesDown();
  const auto before = app_->State().Session;
  const int64_t proxied_before = before->ProxiedBytes;
  const int64_t moved_before = Moved(*before);

  std::atomic<int> done{0};
  std::atomic<int64_t> received{0}, arrived{0};
  std::vector<std::thread> downloads;
  struct JoinAll {
    std::function<void()> go;
    std::vector<std::thread>& threads;
    ~JoinAll() {
      go();
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } join_all{go, downloads};
  for (int i = 0; i < kDownloads; ++i) {
    downloads.emplace_back([&] {
      received += Download(sup_->MixedPort(), (*server)->port(), "127.0.0.1", &arrived);
      done++;
    });
  }
  ASSERT_TRUE(Until([&] { return arrived == int64_t(kDownloads) * int64_t(kSize / 2); }));
  ASSERT_TRUE(Poll());
  go();
  ASSERT_TRUE(Until([&] { return done == kDownloads; }));
  ASSERT_TRUE(Listing(0));
  for (auto& t : downloads) t.join();
  ASSERT_EQ(received, int64_t(kDownloads) * int64_t(kSize));
  // The relay files a connection's bytes as it ends.
  const uint64_t relayed = [&] {
    uint64_t last = 0;
    Until([&] {
      uint64_t now = fast_->BytesUp() + fast_->BytesDown();
      bool settled = now == last && now - relay_before >= int64_t(kDownloads) * kSize;
      last = now;
      return settled;
    });
    return last - relay_before;
  }();
  // Until a poll has seen the core's totals hold all of it, and one more:
  // what no connection's counter showed is put down once a poll has had its
  // chance to explain it.
  ASSERT_TRUE(PollUntil([&](const SessionView& s) { return uint64_t(Moved(s) - moved_before) >= relayed; }));
  ASSERT_TRUE(Poll());
  const auto session = app_->State().Session;
  const int64_t proxied = session->ProxiedBytes - proxied_before;
  EXPECT_NEAR(double(proxied), double(relayed), 0.05 * double(relayed))
      << "proxied " << proxied << " relayed " << relayed;
  EXPECT_NEAR(double(session->BilledBytes), 2.0 * double(session->ProxiedBytes), 2.0);
  fmt::print("one node: proxied {:.1f} % of the relay's\n", 100.0 * double(proxied) / double(relayed));

  app_->Disconnect();
  auto history = app_->TrafficHistory();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history[0].BilledBytes, session->BilledBytes);
}

// A profile of its own: the rules send one loopback target direct, one
// through a node at the rate of 1 and one through a node at the rate of 3
// (the fixture's profile has a single node behind MATCH, which other tests
// rely on). Each target address has three servers: one for long downloads,
// which send their payload in parts and wait for the test's next phase after
// each; one for short ones that send everything at once; one that streams
// until the test stops it.
//
// A poll is taken between two phases, once what the phase sent has come
// through the core: it sees every long download open and part-way through,
// while the short downloads open and close between two polls. The figures
// are compared with what the relays counted.
struct BurstShape {
  const char* name;
  int parts;             // phases of each long download, with a poll after each
  bool shorts_each_gap;  // a burst of short downloads after every poll (else the last only)
  bool stream;           // downloads that stream while polls land, instead of phased ones
  bool end_while_held;   // disconnect at the first poll whose totals hold everything
  // Short downloads an eighth of the route's long one (the bursts then have
  // the session's mix) instead of all of one size.
  bool shorts_like_longs = false;
  // After the first burst, only the rate-3 node's long downloads go on, and
  // a poll sees them alone carrying bytes.
  bool node_alone = false;
};

// The shape's name, in the test's name and its messages.
void PrintTo(const BurstShape& shape, std::ostream* os) { *os << shape.name; }

class MixedTrafficTest : public TrafficTest, public ::testing::WithParamInterface<BurstShape> {
 protected:
  static constexpr size_t kShort = 32 << 10;
  static constexpr size_t kChunk = 16 << 10;

  struct Route {
    std::string address;  // the target's
    size_t size;          // what one long download carries
    double rate;          // 0: direct
    size_t short_size = kShort;
    std::unique_ptr<sandbox::Listener> long_server, short_server, stream_server;
  };

  void SetUp() override {
    TrafficTest::SetUp();
    if (HasFatalFailure()) return;
    plain_ = StartRelay("127.0.0.3");
    dear_ = StartRelay("127.0.0.4");
    ASSERT_TRUE(plain_ && dear_);
    // Sizes differ, so that bytes handed to the wrong outbound move the
    // figures: most of the traffic is direct.
    routes_.push_back({"127.0.0.11", 1 << 20, 0});
    routes_.push_back({"127.0.0.12", 256 << 10, 1});
    routes_.push_back({"127.0.0.13", 512 << 10, 3});
    const int parts = GetParam().parts;
    for (size_t k = 0; k < routes_.size(); ++k) {
      auto& r = routes_[k];
      if (GetParam().shorts_like_longs) r.short_size = r.size / 8;
      auto payload = std::make_shared<std::string>(r.size, 'x');
      auto phased = sandbox::Listener::Start(r.address, 0, [this, payload, parts, k](sandbox::Fd conn,
                                                                                    const std::string&) {
        const size_t part = payload->size() / size_t(parts);
        for (int p = 0; p < parts; ++p) {
          const size_t from = size_t(p) * part;
          const size_t n = p + 1 == parts ? payload->size() - from : part;
          if (!sandbox::WriteAll(conn.get(), payload->data() + from, n)) return;
          if (p + 1 == parts) break;
          std::unique_lock lock(mu_);
          written_[k][p]++;
          cv_.notify_all();
          cv_.wait_for(lock, 20s, [&] { return stopped_ || phase_[k] > p; });
        }
        ::shutdown(conn.get(), SHUT_WR);
      });
      auto at_once = sandbox::Listener::Start(r.address, 0, [size = r.short_size](sandbox::Fd conn,
                                                                                   const std::string&) {
        const std::string payload(size, 'x');
        sandbox::WriteAll(conn.get(), payload.data(), payload.size());
        ::shutdown(conn.get(), SHUT_WR);
      });
      auto streaming = sandbox::Listener::Start(r.address, 0, [this](sandbox::Fd conn, const std::string&) {
        const std::string chunk(kChunk, 'x');
        bool first = true;
        for (;;) {
          {
            std::lock_guard lock(mu_);
            if (stopped_) break;
          }
          if (!sandbox::WriteAll(conn.get(), chunk.data(), chunk.size())) return;
          if (first) {
            std::lock_guard lock(mu_);
            streaming_++;
            first = false;
          }
        }
        ::shutdown(conn.get(), SHUT_WR);
      });
      ASSERT_TRUE(phased && at_once && streaming) << r.address;
      r.long_server = std::move(*phased);
      r.short_server = std::move(*at_once);
      r.stream_server = std::move(*streaming);
    }
    (void)store_->SaveSubscription(fmt::format(R"(mixed-port: 7890
mode: rule
proxies:
  - {{name: "东京 01", type: socks5, server: 127.0.0.1, port: {}}}
  - {{name: "洛杉矶 02 3x", type: socks5, server: 127.0.0.1, port: {}}}
proxy-groups:
  - name: "节点选择"
    type: select
    proxies:
      - "东京 01"
      - "洛杉矶 02 3x"
rules:
  - IP-CIDR,127.0.0.11/32,DIRECT
  - IP-CIDR,127.0.0.13/32,洛杉矶 02 3x
  - MATCH,节点选择
)",
                                               plain_->port(), dear_->port()),
                                   {1, "https://127.0.0.1/sub", 0});
    Build();
  }

  void TearDown() override {
    Stop();
    TrafficTest::TearDown();
  }

  // Whether every long download of the route has sent part p and waits.
  bool Written(size_t route, int part, int count) {
    std::lock_guard lock(mu_);
    return written_[route][part] == count;
  }
  int Streaming() {
    std::lock_guard lock(mu_);
    return streaming_;
  }
  void NextPhase(size_t route) {
    std::lock_guard lock(mu_);
    phase_[route]++;
    cv_.notify_all();
  }
  // Every server hangs up.
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

  static uint64_t Relayed(const sandbox::Relay& r) { return r.BytesUp() + r.BytesDown(); }

  // Before the servers, whose handlers wait on them.
  std::mutex mu_;
  std::condition_variable cv_;
  int written_[3][8] = {};  // by route, long downloads that have sent part p and wait
  int phase_[3] = {};      // by route
  int streaming_ = 0;
  bool stopped_ = false;
  std::unique_ptr<sandbox::Relay> plain_, dear_;
  std::vector<Route> routes_;
};

TEST_P(MixedTrafficTest, DirectIsNeverBilledAndEachNodeIsBilledAtItsRate) {
  const BurstShape shape = GetParam();
  constexpr int kLong = 20;
  constexpr int kShortPerRoute = 20;
  constexpr int kStreamPerRoute = 4;
  constexpr int kStreamPolls = 5;
  ASSERT_TRUE(app_->Connect(*Ctx()));
  ASSERT_NE(app_->State().Session, nullptr);
  // What the connect's own check carried is not part of it.
  ASSERT_TRUE(FirstPoll());
  const uint64_t plain_before = Relayed(*plain_);
  const uint64_t dear_before = Relayed(*dear_);
  const auto before = app_->State().Session;
  ASSERT_NE(before, nullptr);

  std::atomic<int> done{0};
  std::vector<std::atomic<int64_t>> received(routes_.size());
  // What has come through the core so far, by route, and what a phase has
  // sent: a poll is taken once all of it is through, so that it sees each
  // download exactly part-way.
  std::vector<std::atomic<int64_t>> arrived(routes_.size());
  std::vector<int64_t> sent(routes_.size());
  auto through = [&] {
    return Until([&] {
      for (size_t k = 0; k < routes_.size(); ++k) {
        if (arrived[k] < sent[k]) return false;
      }
      return true;
    });
  };
  auto part_of = [&](size_t k, int p) {
    const int64_t part = int64_t(routes_[k].size) / shape.parts;
    return p + 1 == shape.parts ? int64_t(routes_[k].size) - part * (shape.parts - 1) : part;
  };
  std::vector<std::thread> downloads;
  // Whatever fails, the servers hang up and the downloads end before the
  // test does.
  struct JoinAll {
    std::function<void()> stop;
    std::vector<std::thread>& threads;
    ~JoinAll() {
      stop();
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } join_all{[this] { Stop(); }, downloads};
  auto download = [&](size_t k, uint16_t port) {
    downloads.emplace_back([&, k, port] {
      received[k] += Download(sup_->MixedPort(), port, routes_[k].address, &arrived[k]);
      done++;
    });
  };
  // A burst of short downloads of each kind, all ended and gone from the
  // core's table before the next poll, beside `open` others.
  auto shorts = [&](size_t open) {
    const int until = done + kShortPerRoute * int(routes_.size());
    for (int i = 0; i < kShortPerRoute; ++i) {
      for (size_t k = 0; k < routes_.size(); ++k) download(k, routes_[k].short_server->port());
    }
    for (size_t k = 0; k < routes_.size(); ++k) sent[k] += kShortPerRoute * int64_t(routes_[k].short_size);
    return Until([&] { return done >= until; }) && Listing(open);
  };
  int short_bursts = 0;
  if (shape.stream) {
    for (int i = 0; i < kStreamPerRoute; ++i) {
      for (size_t k = 0; k < routes_.size(); ++k) download(k, routes_[k].stream_server->port());
    }
    ASSERT_TRUE(Until([&] { return Streaming() == kStreamPerRoute * int(routes_.size()); }));
    // Every poll lands while bytes are in flight, so the core's totals and
    // its connections' counters are read apart.
    for (int i = 0; i < kStreamPolls; ++i) {
      ASSERT_TRUE(Poll());
      if (i == kStreamPolls / 2) {
        ASSERT_TRUE(shorts(kStreamPerRoute * routes_.size()));
        short_bursts++;
      }
    }
    Stop();
  } else {
    // The three kinds interleaved.
    for (int i = 0; i < kLong; ++i) {
      for (size_t k = 0; k < routes_.size(); ++k) download(k, routes_[k].long_server->port());
    }
    auto written = [&](size_t k, int p) { return Until([&] { return Written(k, p, kLong); }); };
    constexpr size_t kDear = 2;
    for (int p = 0; p + 1 < shape.parts; ++p) {
      for (size_t k = 0; k < routes_.size(); ++k) {
        if (shape.node_alone && p == 1 && k == kDear) continue;
        ASSERT_TRUE(written(k, p)) << "part " << p;
        sent[k] += kLong * part_of(k, p);
      }
      // A poll sees them open, part-way through.
      ASSERT_TRUE(through());
      ASSERT_TRUE(Poll());
      if (shape.node_alone ? p == 0 : shape.shorts_each_gap || p + 2 == shape.parts) {
        ASSERT_TRUE(shorts(kLong * routes_.size()));
        short_bursts++;
      }
      if (shape.node_alone && p == 0) {
        // What the burst carried is in the next poll's totals, beside the
        // bytes of the rate-3 node's long downloads alone.
        NextPhase(kDear);
        ASSERT_TRUE(written(kDear, 1));
        sent[kDear] += kLong * part_of(kDear, 1);
        ASSERT_TRUE(through());
        ASSERT_TRUE(Poll());
        for (size_t k = 0; k < routes_.size(); ++k) {
          if (k != kDear) NextPhase(k);
        }
        continue;
      }
      for (size_t k = 0; k < routes_.size(); ++k) NextPhase(k);
    }
  }
  ASSERT_TRUE(Until([&] { return done == int(downloads.size()); }));
  for (auto& t : downloads) t.join();
  ASSERT_TRUE(Listing(0));

  int64_t direct = 0;
  for (size_t k = 0; k < routes_.size(); ++k) {
    if (!shape.stream) {
      ASSERT_EQ(received[k],
                kLong * int64_t(routes_[k].size) + short_bursts * kShortPerRoute * int64_t(routes_[k].short_size))
          << routes_[k].address;
    }
    if (routes_[k].rate == 0) direct += received[k];
  }
  // Each relay files a connection's bytes as it ends.
  const uint64_t plain_want = received[1], dear_want = received[2];
  uint64_t plain = 0, dear = 0;
  {
    uint64_t last = 0;
    Until([&] {
      plain = Relayed(*plain_) - plain_before;
      dear = Relayed(*dear_) - dear_before;
      bool settled = plain + dear == last && plain >= plain_want && dear >= dear_want;
      last = plain + dear;
      return settled;
    });
  }
  const uint64_t relayed = plain + dear;
  const double billed_by_relays = routes_[1].rate * double(plain) + routes_[2].rate * double(dear);
  // Until a poll has seen the core's totals hold all of it, direct included.
  const int64_t all = int64_t(relayed) + direct;
  ASSERT_TRUE(PollUntil([&](const SessionView& s) { return Moved(s) - Moved(*before) >= all; }));

  if (shape.end_while_held) {
    // The last stretches and the last burst are in the totals, on no
    // counter: the session ends with them held.
    const auto last = app_->State().Session;
    app_->Disconnect();
    auto history = app_->TrafficHistory();
    ASSERT_FALSE(history.empty());
    const int64_t billed = history[0].BilledBytes - before->BilledBytes;
    EXPECT_EQ(history[0].UsedBytes, Moved(*last));
    EXPECT_LT(last->BilledBytes, history[0].BilledBytes) << "nothing was held at the end";
    EXPECT_NEAR(double(billed), billed_by_relays, 0.10 * billed_by_relays)
        << "billed " << billed << " by the relays " << billed_by_relays;
    fmt::print("{}: billed {:.1f} % of the relays' (before the end {:.1f} %)\n", shape.name,
               100.0 * double(billed) / billed_by_relays,
               100.0 * double(last->BilledBytes - before->BilledBytes) / billed_by_relays);
    return;
  }
  // One more: what no counter showed is put down once a poll has had its
  // chance to explain it.
  ASSERT_TRUE(Poll());
  const auto session = app_->State().Session;
  const int64_t moved = Moved(*session) - Moved(*before);
  const int64_t proxied = session->ProxiedBytes - before->ProxiedBytes;
  const int64_t billed = session->BilledBytes - before->BilledBytes;
  EXPECT_NEAR(double(proxied), double(relayed), 0.10 * double(relayed))
      << "proxied " << proxied << " relayed " << relayed << " (" << plain << " + " << dear << ")";
  EXPECT_NEAR(double(billed), billed_by_relays, 0.10 * billed_by_relays)
      << "billed " << billed << " by the relays " << billed_by_relays;
  EXPECT_NEAR(double(moved - proxied), double(direct), 0.10 * double(direct))
      << "unbilled " << moved - proxied << " direct " << direct;
  fmt::print("{}: proxied {:.1f} %, billed {:.1f} %, unbilled {:.1f} % of the relays' and direct\n", shape.name,
             100.0 * double(proxied) / double(relayed), 100.0 * double(billed) / billed_by_relays,
             100.0 * double(moved - proxied) / double(direct));

  app_->Disconnect();
  auto history = app_->TrafficHistory();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history[0].BilledBytes, session->BilledBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, MixedTrafficTest,
    ::testing::Values(
        // Long downloads, open across a poll, end between two polls together
        // with a burst of short ones that no poll sees.
        BurstShape{"LongOnesEndWithAShortBurst", 2, false, false, false},
        // A poll after every quarter of the long downloads, and a burst of
        // short ones in every gap.
        BurstShape{"ShortBurstsInEveryGap", 4, true, false, false},
        // Downloads streaming while the polls land.
        BurstShape{"PollsWhileBytesStream", 1, false, true, false},
        // The session ends while what no counter showed is held.
        BurstShape{"DisconnectWhileBytesAreHeld", 3, true, false, true},
        // A burst of the session's mix, and the poll after it sees only the
        // rate-3 node's downloads carry bytes.
        BurstShape{"BurstBesideOneNodesDownloads", 3, false, false, false, true, true}),
    [](const ::testing::TestParamInfo<BurstShape>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velquora::app

// The usage figures App shows and files, against what the sandbox's relays
// counted for the same traffic: many short downloads through one node, and a
// mix of direct downloads and downloads through two nodes with different
// rates, most of which open and close between two of App's polls.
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
// everything it sends until it hangs up. Returns the payload bytes read.
int64_t Download(int mixed, uint16_t server, const std::string& host = "127.0.0.1") {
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
      if (end != std::string::npos) got += static_cast<int64_t>(head.size() - end - 4);
      continue;
    }
    got += n;
  }
  return got;
}

TEST_F(AppIntegrationTest, ProxiedAndBilledBytesMatchWhatTheRelayCarried) {
  constexpr int kDownloads = 200;
  constexpr size_t kSize = 1 << 20;
  const std::string payload(kSize, 'x');
  auto server = sandbox::Listener::Start("127.0.0.1", 0, [&](sandbox::Fd conn, const std::string&) {
    sandbox::WriteAll(conn.get(), payload.data(), payload.size());
    ::shutdown(conn.get(), SHUT_WR);
  });
  ASSERT_TRUE(server);

  ASSERT_TRUE(app_->Connect(*Ctx()));
  // A first poll: what the connect's own check carried is not part of it.
  ASSERT_TRUE(Until([&] { return app_->State().Session != nullptr; }, 1s));
  const uint64_t relay_before = fast_->BytesUp() + fast_->BytesDown();
  const auto before = app_->State().Session;
  const int64_t proxied_before = before->ProxiedBytes;
  const int64_t moved_before = before->UploadBytes + before->DownloadBytes;

  std::atomic<int> done{0};
  std::atomic<int64_t> received{0};
  std::vector<std::thread> downloads;
  for (int i = 0; i < kDownloads; ++i) {
    downloads.emplace_back([&] {
      received += Download(sup_->MixedPort(), (*server)->port());
      done++;
    });
  }
  // App polls once a manual second while the downloads run.
  ASSERT_TRUE(Until([&] { return done == kDownloads; }, 1s));
  for (auto& t : downloads) t.join();
  ASSERT_EQ(received, int64_t(kDownloads) * int64_t(kSize));
  // The relay files a connection's bytes as it ends; App's next polls see
  // the core's totals settle.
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
  // Until a poll has seen the core's totals hold all of it.
  ASSERT_TRUE(Until(
      [&] {
        auto s = app_->State().Session;
        return s && uint64_t(s->UploadBytes + s->DownloadBytes - moved_before) >= relayed;
      },
      1s));
  const auto session = app_->State().Session;
  const int64_t proxied = session->ProxiedBytes - proxied_before;
  EXPECT_NEAR(double(proxied), double(relayed), 0.05 * double(relayed))
      << "proxied " << proxied << " relayed " << relayed;
  EXPECT_NEAR(double(session->BilledBytes), 2.0 * double(session->ProxiedBytes), 2.0);

  app_->Disconnect();
  auto history = app_->TrafficHistory();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history[0].BilledBytes, session->BilledBytes);
}

// A profile of its own: the rules send one loopback target direct, one
// through a node at the rate of 1 and one through a node at the rate of 3
// (the fixture's profile has a single node behind MATCH, which other tests
// rely on). Each target address has two servers: one for long downloads,
// which send a quarter, hold until the test lets them go on, then send the
// rest, and one for short ones that send everything at once.
class MixedTrafficTest : public AppIntegrationTest {
 protected:
  static constexpr size_t kShort = 32 << 10;

  struct Route {
    std::string address;  // the target's
    size_t size;          // what one long download carries
    double rate;          // 0: direct
    std::unique_ptr<sandbox::Listener> long_server, short_server;
  };

  void SetUp() override {
    AppIntegrationTest::SetUp();
    if (HasFatalFailure()) return;
    plain_ = StartRelay("127.0.0.3");
    dear_ = StartRelay("127.0.0.4");
    ASSERT_TRUE(plain_ && dear_);
    // Sizes differ, so that bytes handed to the wrong outbound move the
    // figures: most of the traffic is direct.
    routes_.push_back({"127.0.0.11", 1 << 20, 0});
    routes_.push_back({"127.0.0.12", 256 << 10, 1});
    routes_.push_back({"127.0.0.13", 512 << 10, 3});
    for (auto& r : routes_) {
      auto payload = std::make_shared<std::string>(r.size, 'x');
      auto held = sandbox::Listener::Start(r.address, 0, [this, payload](sandbox::Fd conn,
                                                                          const std::string&) {
        const size_t first = payload->size() / 4;
        sandbox::WriteAll(conn.get(), payload->data(), first);
        {
          std::unique_lock lock(mu_);
          held_++;
          cv_.notify_all();
          cv_.wait_for(lock, 20s, [&] { return go_on_; });
        }
        sandbox::WriteAll(conn.get(), payload->data() + first, payload->size() - first);
        ::shutdown(conn.get(), SHUT_WR);
      });
      auto at_once = sandbox::Listener::Start(r.address, 0, [](sandbox::Fd conn, const std::string&) {
        const std::string payload(kShort, 'x');
        sandbox::WriteAll(conn.get(), payload.data(), payload.size());
        ::shutdown(conn.get(), SHUT_WR);
      });
      ASSERT_TRUE(held && at_once) << r.address;
      r.long_server = std::move(*held);
      r.short_server = std::move(*at_once);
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
    GoOn();
    AppIntegrationTest::TearDown();
  }

  int Held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  void GoOn() {
    std::lock_guard lock(mu_);
    go_on_ = true;
    cv_.notify_all();
  }

  // One of App's usage polls, and only one: the clock moves a poll's length
  // once the last poll's figures are out, so no tick is ever left waiting.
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

  static uint64_t Relayed(const sandbox::Relay& r) { return r.BytesUp() + r.BytesDown(); }
  static int64_t Moved(const SessionView& s) { return s.UploadBytes + s.DownloadBytes; }

  // Before the servers, whose held downloads wait on them.
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool go_on_ = false;
  std::unique_ptr<sandbox::Relay> plain_, dear_;
  std::vector<Route> routes_;
};

// Long downloads of each kind, open across polls, end between two of them
// together with a burst of short ones that no poll sees.
TEST_F(MixedTrafficTest, DirectIsNeverBilledAndEachNodeIsBilledAtItsRate) {
  constexpr int kLong = 20;
  constexpr int kShortPerRoute = 20;
  ASSERT_TRUE(app_->Connect(*Ctx()));
  ASSERT_NE(app_->State().Session, nullptr);
  // A first poll, once the usage watcher is waiting for it: what the
  // connect's own check carried is not part of it.
  ASSERT_TRUE(Until([&] { return watched_.Pending(1s) > 0; }));
  ASSERT_TRUE(Poll());
  const uint64_t plain_before = Relayed(*plain_);
  const uint64_t dear_before = Relayed(*dear_);
  const auto before = app_->State().Session;

  std::atomic<int> done{0};
  std::vector<std::atomic<int64_t>> received(routes_.size());
  std::vector<std::thread> downloads;
  // Whatever fails, the held downloads go on and end before the test does.
  struct JoinAll {
    std::function<void()> go_on;
    std::vector<std::thread>& threads;
    ~JoinAll() {
      go_on();
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } join_all{[this] { GoOn(); }, downloads};
  auto download = [&](size_t k, uint16_t port) {
    downloads.emplace_back([&, k, port] {
      received[k] += Download(sup_->MixedPort(), port, routes_[k].address);
      done++;
    });
  };
  // The three kinds interleaved.
  for (int i = 0; i < kLong; ++i) {
    for (size_t k = 0; k < routes_.size(); ++k) download(k, routes_[k].long_server->port());
  }
  const int long_count = kLong * int(routes_.size());
  ASSERT_TRUE(Until([&] { return Held() == long_count; }));
  int64_t quarters = 0;
  for (const auto& r : routes_) quarters += kLong * int64_t(r.size / 4);
  // A poll sees them open, their first quarter carried; the clock then
  // stands, so that they end between two polls.
  ASSERT_TRUE(PollUntil([&](const SessionView& s) { return Moved(s) - Moved(*before) >= quarters; }));
  GoOn();
  for (int i = 0; i < kShortPerRoute; ++i) {
    for (size_t k = 0; k < routes_.size(); ++k) download(k, routes_[k].short_server->port());
  }
  ASSERT_TRUE(Until([&] { return done == int(downloads.size()); }));
  for (auto& t : downloads) t.join();

  int64_t direct = 0;
  for (size_t k = 0; k < routes_.size(); ++k) {
    ASSERT_EQ(received[k], kLong * int64_t(routes_[k].size) + kShortPerRoute * int64_t(kShort))
        << routes_[k].address;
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

  app_->Disconnect();
  auto history = app_->TrafficHistory();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history[0].BilledBytes, session->BilledBytes);
}

}  // namespace
}  // namespace velquora::app

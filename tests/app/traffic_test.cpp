// The usage figures App shows and files, against what the sandbox's relay
// counted for the same traffic: many short downloads through one node, most
// of which open and close between two of App's polls.
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include <unistd.h>

#include "app_fixture.h"

namespace velquora::app {
namespace {

// One download through the core's mixed port: a tunnel to the server, then
// everything it sends until it hangs up. Returns the payload bytes read.
int64_t Download(int mixed, uint16_t server) {
  auto fd = sandbox::DialFrom("", "127.0.0.1", static_cast<uint16_t>(mixed));
  if (!fd) return -1;
  std::string connect = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", server);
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

}  // namespace
}  // namespace velquora::app

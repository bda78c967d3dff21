// App against real components: the stand-in core really carries the
// traffic, the relays really leave from 127.0.0.2 and 127.0.0.3, and the
// echo service really sees where a request came from, so "the exit address
// changed" is a fact here and not a fake.
#include <signal.h>
#include <unistd.h>

#include <future>

#include "app/app_fixture.h"

namespace velquora::app {
namespace {

TEST_F(AppIntegrationTest, ConnectShowsTheNodesExitAndDisconnectRestores) {
  ASSERT_TRUE(app_->Connect(*Ctx()));
  State s = app_->State();
  EXPECT_EQ(s.Conn, ConnState::Connected);
  EXPECT_EQ(s.ExitIP, Shown("127.0.0.2"));
  EXPECT_NE(Shown("127.0.0.2"), Shown("127.0.0.1"));
  EXPECT_TRUE(user_settings_->Enabled);
  EXPECT_EQ(user_settings_->Server, fmt::format("127.0.0.1:{}", sup_->MixedPort()));
  // The relay counts a connection's bytes as they pass, on its own thread.
  EXPECT_TRUE(Until([&] { return fast_->BytesUp() > 0u; }));

  app_->Disconnect();
  EXPECT_EQ(*user_settings_, kUsersOwn);
  EXPECT_FALSE(sup_->Running());
  EXPECT_EQ(app_->State().ExitIP, "");
}

TEST_F(AppIntegrationTest, TrafficThatBypassesTheNodeFailsTheCheck) {
  Remember("绕行节点");
  auto ctx = Ctx();
  // Time moves only between two checks, so every check gets its answer.
  auto r = DriveAsleep([&] { return app_->Connect(*ctx); }, kCheckRetry);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("出口 IP 和未连接时一样，流量没有走节点"), std::string::npos);
  EXPECT_EQ(app_->State().ConnError,
            "已连上节点但网络不通（出口 IP 检测未通过），已自动断开。可换个节点再试");
  EXPECT_EQ(*user_settings_, kUsersOwn);
  EXPECT_FALSE(sup_->Running());
}

TEST_F(AppIntegrationTest, DeadNodeFailsAfterTheCheckRunsOutOnTheManualClock) {
  Remember("失效节点");
  auto ctx = Ctx();
  // Nothing before the check waits on the clock, so the time that passes is
  // the check's own.
  const base::TimePoint start = clock_.Now();
  auto r = DriveAsleep([&] { return app_->Connect(*ctx); }, kCheckRetry);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrVerifyFailed()));
  EXPECT_GE(clock_.Now() - start, 12s);
  EXPECT_EQ(app_->State().VerifyFailures, 1);
  EXPECT_EQ(*user_settings_, kUsersOwn);
}

TEST_F(AppIntegrationTest, DisconnectDuringConnectRollsBack) {
  auto ctx = Ctx();
  auto fut = std::async(std::launch::async, [&] { return app_->Connect(*ctx); });
  ASSERT_TRUE(Until([&] { return app_->State().Conn == ConnState::Connecting; }));
  app_->Disconnect();
  auto r = fut.get();
  // Either the connect was cut short, or it had just finished and the
  // disconnect undid it; both end disconnected with the settings restored.
  if (!r) {
    EXPECT_EQ(app_->State().ConnError, "");
  }
  EXPECT_EQ(app_->State().Conn, ConnState::Disconnected);
  EXPECT_EQ(*user_settings_, kUsersOwn);
  EXPECT_FALSE(sup_->Running());
}

// Opens a tunnel through the core's mixed port to the echo service and
// makes one request on it, leaving the connection open so the core lists it
// across usage polls.
sandbox::Fd OpenTunnel(int mixed, int echo_port) {
  auto fd = sandbox::DialFrom("", "127.0.0.1", static_cast<uint16_t>(mixed));
  if (!fd) return {};
  std::string connect = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", echo_port);
  std::string get = fmt::format("GET /ip HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", echo_port);
  char buf[4096];
  sandbox::WriteAll(fd->get(), connect.data(), connect.size());
  ::read(fd->get(), buf, sizeof buf);
  sandbox::WriteAll(fd->get(), get.data(), get.size());
  ::read(fd->get(), buf, sizeof buf);
  return std::move(*fd);
}

TEST_F(AppIntegrationTest, KilledCoreEndsTheSessionAndFilesBilledTraffic) {
  ASSERT_TRUE(app_->Connect(*Ctx()));
  clock_.Advance(1s);  // a first poll, before the tunnel's bytes
  sandbox::Fd tunnel = OpenTunnel(sup_->MixedPort(), echo_->port());
  ASSERT_TRUE(tunnel.valid());
  ASSERT_TRUE(Until(
      [&] {
        auto s = app_->State().Session;
        return s && s->ProxiedBytes > 0;
      },
      1s));
  auto session = app_->State().Session;
  EXPECT_EQ(session->NodeName, "香港 01 2x");
  EXPECT_EQ(session->BilledBytes, 2 * session->ProxiedBytes);

  ASSERT_GT(sup_->CorePid(), 0);
  ASSERT_EQ(::kill(sup_->CorePid(), SIGKILL), 0);
  ASSERT_TRUE(Until([&] { return !sup_->Running(); }));
  ASSERT_TRUE(Until(
      [&] {
        State s = app_->State();
        return s.Conn == ConnState::Disconnected && !s.ConnError.empty();
      },
      1s));
  EXPECT_EQ(app_->State().ConnError, "内核意外退出，已自动断开。请重新连接");
  EXPECT_EQ(*user_settings_, kUsersOwn);
  auto history = app_->TrafficHistory();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_GT(history[0].UsedBytes, 0);
}

}  // namespace
}  // namespace velquora::app

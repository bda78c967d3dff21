// Peers that misbehave: an exit-address service that answers garbage or far
// too much, a core that never opens its controller, a controller that
// answers 500 or never answers. Each ends in the user's text, with no core
// left running and the user's proxy settings as they were.
#include <filesystem>
#include <future>

#include "app/app_fixture.h"

namespace velquora::app {
namespace {

const std::string kVerifyFailed = "已连上节点但网络不通（出口 IP 检测未通过），已自动断开。可换个节点再试";

TEST_F(AppIntegrationTest, ExitAddressAnswerThatIsGarbageOrHugeFailsTheCheck) {
  const struct {
    const char* name;
    std::string answer;
  } cases[] = {
      {"garbage", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n"
                  "Connection: close\r\n\r\n{\"ip\":[1,\x01\xff"},
      {"huge", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{\"ip\":\"" +
                   std::string(8 << 20, '1') + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto echo = CannedServer::Start({c.answer});
    ASSERT_TRUE(echo);
    providers_ = {netcheck::Provider{"broken", echo->URL("/ip"), netcheck::ParseIPOnly}};
    Build();
    auto ctx = Ctx();
    auto r = DriveAsleep([&] { return app_->Connect(*ctx); }, kCheckRetry);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrVerifyFailed())) << r.error().text();
    EXPECT_GT(echo->Requests(), 0);  // it was asked, through the node
    State s = app_->State();
    EXPECT_EQ(s.ConnError, kVerifyFailed);
    EXPECT_EQ(s.ExitIP, "");
    EXPECT_FALSE(sup_->Running());
    EXPECT_EQ(*user_settings_, kUsersOwn);
  }
}

TEST_F(AppIntegrationTest, CoreThatNeverOpensItsControllerTimesOut) {
  // Passes its configuration check, then runs without listening anywhere.
  testing::WriteFileRaw(core_exe_,
                        "#!/bin/sh\ncase \" $* \" in *\" -t \"*) exit 0 ;; esac\nexec sleep 600\n");
  std::filesystem::permissions(core_exe_, std::filesystem::perms(0755));
  auto ctx = Ctx();
  auto r = Drive([&] { return app_->Connect(*ctx); }, 1s, [&] { return sup_->Running(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(app_->State().ConnError, "连接超时，请重试");
  EXPECT_FALSE(sup_->Running());
  EXPECT_EQ(*user_settings_, kUsersOwn);
}

TEST_F(AppIntegrationTest, ControllerThatFailsOrHangsEndsTheConnect) {
  const struct {
    const char* name;
    CannedServer::Options server;
    std::string conn_error_has;
    // Only the one that never answers needs the clock to end it; moving it
    // under the other could end the connect before its answer arrives.
    base::Duration step;
  } cases[] = {
      {"answers 500",
       {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
       "连接失败：内核已启动但控制接口不可用: ",
       0s},
      {"never answers", {"", true}, "连接超时，请重试", 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto controller = CannedServer::Start(c.server);
    ASSERT_TRUE(controller);
    control_->redirect_to = controller->port();
    auto ctx = Ctx();
    auto r = Drive([&] { return app_->Connect(*ctx); }, c.step,
                   [&] { return controller->Requests() > 0; });
    ASSERT_FALSE(r);
    EXPECT_TRUE(app_->State().ConnError.starts_with(c.conn_error_has)) << app_->State().ConnError;
    EXPECT_GT(controller->Requests(), 0);
    EXPECT_FALSE(sup_->Running());
    EXPECT_EQ(*user_settings_, kUsersOwn);
  }
}

}  // namespace
}  // namespace velquora::app

// The lockout view and the durations it shows.
#include <gtest/gtest.h>

#include "app/account_rules.h"

namespace velquora::app {
namespace {

using namespace std::chrono_literals;

TEST(FormatDurationTest, TruncatesToMinutesOrSeconds) {
  struct Case {
    base::Duration d;
    const char* want;
  };
  const Case cases[] = {
      {0s, "片刻"},        {-5s, "片刻"},          {1ms, "0 秒"},
      {30s, "30 秒"},      {59s + 999ms, "59 秒"}, {60s, "1 分钟"},
      {90s, "1 分钟"},     {3599s, "59 分钟"},     {3600s, "60 分钟"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(LockoutViewTest, WarnsFromTheSecondFailureAndLocksAfterTheFifth) {
  const base::TimePoint now(std::chrono::seconds(1'700'000'000));
  const int64_t t = 1'700'000'000;
  struct Case {
    store::LoginState st;
    LockoutView want;
  };
  const Case cases[] = {
      {{0, 0, 0}, {false, 0, 5, false, ""}},
      {{1, 0, t}, {false, 0, 4, false, ""}},
      {{2, 0, t}, {false, 0, 3, true, "密码错误，还可尝试 3 次。连续错误 5 次后账号将被锁定 1 小时。"}},
      {{4, 0, t}, {false, 0, 1, true, "密码错误，还可尝试 1 次。连续错误 5 次后账号将被锁定 1 小时。"}},
      {{5, t + 3599, t},
       {true, 3599, 0, false,
        "密码错误次数过多，账号已被锁定，请在 59 分钟 后重试，或通过「忘记密码」重置后立即登录。"}},
      {{5, t + 30, t},
       {true, 30, 0, false,
        "密码错误次数过多，账号已被锁定，请在 30 秒 后重试，或通过「忘记密码」重置后立即登录。"}},
  };
  for (const auto& c : cases) {
    LockoutView v = LockoutViewOf(c.st, now);
    EXPECT_EQ(v.Locked, c.want.Locked) << c.st.Failures;
    EXPECT_EQ(v.RemainingSeconds, c.want.RemainingSeconds) << c.st.Failures;
    EXPECT_EQ(v.RemainingAttempts, c.want.RemainingAttempts) << c.st.Failures;
    EXPECT_EQ(v.ShowWarning, c.want.ShowWarning) << c.st.Failures;
    EXPECT_EQ(v.Hint, c.want.Hint) << c.st.Failures;
  }
}

}  // namespace
}  // namespace velquora::app

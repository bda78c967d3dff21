// Access from the subscription figures, and the gate a connect meets.
#include <gtest/gtest.h>

#include "app/account_rules.h"
#include "app/fakes_test.h"

namespace velquora::app {
namespace {

// AccessOf takes the time as an argument, so the table needs no clock and its expiry rows can sit
// exactly on the boundary.
constexpr int64_t kNow = 1'700'000'000;
constexpr int64_t kGiB = 1LL << 30;

TEST(AccessOfTest, DerivesAccessFromTheFigures) {
  struct Case {
    const char* what;
    std::optional<SubscriptionView> sub;
    bool has_account;
    bool has_plan;
    Access want;
  };
  // The view's fields run plan id, name, upload, download, total, expiry, fetch time. Neighbouring
  // rows pin each boundary from both sides: expiry at kNow blocks and kNow + 1 does not; two
  // halves of a GiB reach the total of 1073741824 bytes and one byte less does not. The "beats"
  // rows satisfy two rules at once and so fix their order.
  const Case cases[] = {
      {"nothing known", std::nullopt, true, false, Access::None},
      {"no expiry, no limit", SubscriptionView{3, "标准", 5 * kGiB, 5 * kGiB, 0, 0, 0}, true, true,
       Access::None},
      {"no plan, account read", SubscriptionView{}, true, false, Access::NoPlan},
      {"no plan, account not read yet", SubscriptionView{}, false, false, Access::None},
      {"plan id 0 but a name", SubscriptionView{0, "体验", 0, 0, 0, 0, 0}, true, false, Access::None},
      {"account says it has a plan", SubscriptionView{}, true, true, Access::None},
      {"expiry reached", SubscriptionView{3, "标准", 0, 0, kGiB, kNow, 0}, true, true,
       Access::Expired},
      {"expiry one second ahead", SubscriptionView{3, "标准", 0, 0, kGiB, kNow + 1, 0}, true, true,
       Access::None},
      {"used exactly the total", SubscriptionView{3, "标准", kGiB / 2, kGiB / 2, kGiB, 0, 0}, true,
       true, Access::Exhausted},
      {"one byte short of the total", SubscriptionView{3, "标准", kGiB / 2, kGiB / 2 - 1, kGiB, 0, 0},
       true, true, Access::None},
      {"expired beats exhausted", SubscriptionView{3, "标准", kGiB, 0, kGiB, kNow - 1, 0}, true, true,
       Access::Expired},
      {"no plan beats expired", SubscriptionView{0, "", 0, 0, 0, kNow - 1, 0}, true, false,
       Access::NoPlan},
      {"figures whose sum overflows are used up",
       SubscriptionView{3, "标准", INT64_MAX, INT64_MAX / 2, INT64_MAX, 0, 0}, true, true,
       Access::Exhausted},
  };
  for (const auto& c : cases) {
    // An empty optional becomes the null pointer that stands for nothing known.
    EXPECT_EQ(AccessOf(c.sub ? &*c.sub : nullptr, c.has_account, c.has_plan, kNow), c.want)
        << c.what;
  }
}

class AccessGateTest : public AppFixture {};

// Without a panel the gate decides on what is known: a blocked account is
// refused, no core starts, and each attempt raises the prompt again.
TEST_F(AccessGateTest, DeniedConnectsRaiseThePromptPerAttempt) {
  // The blocked state is written directly, with the prompt already at 1 as if ApplyAccess had
  // raised it on the change to Expired.
  peer().Mutate([](State& s) {
    s.Access = Access::Expired;
    s.AccessPrompt = 1;
  });
  // Access stays Expired throughout, so ApplyAccess would not count these attempts; the refused
  // connect has to raise the prompt itself, to 2 and then 3.
  for (int64_t attempt = 1; attempt <= 2; ++attempt) {
    auto r = Connect();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrAccountUnavailable()));
    // The distinguished error's text followed by the message for Expired; Is above still
    // recognises the error inside the longer text.
    EXPECT_EQ(r.error().text(), "app: 账号当前不可用: 套餐已过期，续费后即可连接");
    State s = app()->State();
    EXPECT_EQ(s.Conn, ConnState::Disconnected);
    // A refusal must not leave a progress text behind on a disconnected state.
    EXPECT_EQ(s.ConnProgress, "");
    EXPECT_EQ(s.AccessPrompt, 1 + attempt);
  }
  // Checked after both attempts, so neither got as far as launching the core.
  EXPECT_EQ(core->starts, 0);
}

}  // namespace
}  // namespace velquora::app

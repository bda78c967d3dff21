/*
 * Checks the login lockout in two ways. The StoreTest cases drive the store against a real lockout
 * file and a clock moved by hand, so expiry and pruning are tested at exact seconds without
 * waiting. The plain TEST cases cover the helpers that need no file: the LoginState operations,
 * the hint matcher and the address normaliser.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "store/store_test_util.h"

namespace velquora::store {
namespace {

using namespace std::chrono_literals;

// The spellings differ in case and surrounding white space and must share one key, so the count
// rises from 1 to 5 without a gap.
TEST_F(StoreTest, FiveFailuresOfOneAddressInAnySpellingLockForAnHour) {
  const std::vector<std::string> spellings = {"  User@Example.COM ", "user@example.com",
                                              "\tUSER@example.com\u3000", "user@example.com",
                                              "User@example.com\n"};
  LoginState st;
  for (size_t i = 0; i < spellings.size(); ++i) {
    st = store_->RecordLoginFailure(spellings[i], false);
    EXPECT_EQ(st.Failures, int64_t(i + 1));
  }
  EXPECT_EQ(st.LockedUntil, Now() + 3600);
  EXPECT_TRUE(store_->LoginStateFor("user@example.com").Locked(clock_.Now()));
  EXPECT_EQ(store_->LoginStateFor(" USER@EXAMPLE.COM").RemainingAttempts(clock_.Now()), 0);
  // Compares the whole file text, so a change in key order, spacing or normalisation fails here.
  EXPECT_EQ(Read(kLockoutFile),
            R"({"entries":{"user@example.com":{"failures":5,"locked_until":)" +
                std::to_string(Now() + 3600) + R"(,"updated_at":)" + std::to_string(Now()) +
                "}}}");
}

TEST_F(StoreTest, LockoutHintLocksAtOnce) {
  // The text contains a known hint, so a single failure jumps to the threshold.
  LoginState st = store_->RecordLoginFailure("a@b.c", LooksLikeLockout("尝试过多，请稍后再试"));
  EXPECT_EQ(st.Failures, 5);
  EXPECT_EQ(st.LockedUntil, Now() + 3600);
}

TEST_F(StoreTest, FailureDuringALockExtendsIt) {
  for (int i = 0; i < 5; ++i) store_->RecordLoginFailure("a@b.c", false);
  // After ten minutes 3000 seconds of the lock remain; the sixth failure brings it back to the
  // full 3600.
  clock_.Advance(10min);
  LoginState st = store_->RecordLoginFailure("a@b.c", false);
  EXPECT_EQ(st.Failures, 6);
  EXPECT_EQ(st.LockedUntil, Now() + 3600);
}

TEST_F(StoreTest, FinishedLockForgetsItsFailures) {
  store_->RecordLoginFailure("a@b.c", true);
  // Lands exactly on LockedUntil, which already counts as expired. The next failure therefore
  // starts again at 1 and sets no lock.
  clock_.Advance(3600s);
  EXPECT_EQ(store_->LoginStateFor("a@b.c"), LoginState{});
  LoginState st = store_->RecordLoginFailure("a@b.c", false);
  EXPECT_EQ(st.Failures, 1);
  EXPECT_EQ(st.LockedUntil, 0);
}

TEST_F(StoreTest, SaveDropsEntriesUntouchedForTwoHoursEvenWhileLocked) {
  // Written by hand: an old entry whose lock still runs, and a recent one.
  Write(kLockoutFile, R"({"entries":{"old@x.y":{"failures":5,"locked_until":)" +
                          std::to_string(Now() + 600) + R"(,"updated_at":)" +
                          std::to_string(Now() - 7201) +
                          R"(},"edge@x.y":{"failures":1,"locked_until":0,"updated_at":)" +
                          std::to_string(Now() - 7200) + "}}}");
  // Reading does not prune: the entry is 7201 seconds old and is still reported, with 600 seconds
  // of lock left.
  EXPECT_TRUE(store_->LoginStateFor("old@x.y").Locked(clock_.Now()));

  // A failure of an unrelated address triggers the save that prunes the whole table.
  store_->RecordLoginFailure("new@x.y", false);

  EXPECT_EQ(store_->LoginStateFor("old@x.y"), LoginState{});
  // Exactly 7200 seconds old is kept, because only entries older than the limit are dropped.
  EXPECT_EQ(store_->LoginStateFor("edge@x.y").Failures, 1);
  EXPECT_EQ(store_->LoginStateFor("new@x.y").Failures, 1);
}

TEST_F(StoreTest, ClearLoginFailuresRemovesOnlyThatAddress) {
  store_->RecordLoginFailure("a@b.c", false);
  store_->RecordLoginFailure("d@e.f", false);
  // Spelled differently from the recorded address, so clearing has to normalise as well.
  store_->ClearLoginFailures(" A@B.C ");
  EXPECT_EQ(store_->LoginStateFor("a@b.c"), LoginState{});
  EXPECT_EQ(store_->LoginStateFor("d@e.f").Failures, 1);
}

TEST_F(StoreTest, ClearingAnUnknownAddressWritesNothing) {
  store_->ClearLoginFailures("a@b.c");
  EXPECT_FALSE(std::filesystem::exists(File(kLockoutFile)));
}

TEST_F(StoreTest, BlankAddressIsNeverRecorded) {
  // The hint is true here to show that the blank check comes before it.
  EXPECT_EQ(store_->RecordLoginFailure(" \t\u3000", true), LoginState{});
  EXPECT_EQ(store_->LoginStateFor(""), LoginState{});
  EXPECT_FALSE(std::filesystem::exists(File(kLockoutFile)));
}

TEST_F(StoreTest, DamagedLockoutFileIsReplacedByTheNextFailure) {
  // Cut off after the key, so the document does not parse and the table starts empty.
  Write(kLockoutFile, "{\"entries\":");
  // Must exist before the call whose warning it is to catch.
  logging::CaptureForTest logs;
  EXPECT_EQ(store_->RecordLoginFailure("a@b.c", false).Failures, 1);
  EXPECT_TRUE(logs.Contains("内容损坏，忽略"));
  EXPECT_TRUE(logs.Contains("lockout.json"));
  // Reads the file again, proving that the damaged content was overwritten.
  EXPECT_EQ(store_->LoginStateFor("a@b.c").Failures, 1);
}

TEST_F(StoreTest, WrongTypedLockoutValueCostsOnlyThatField) {
  Write(kLockoutFile, R"({"entries":{"a@b.c":{"failures":"3","locked_until":0,"updated_at":)" +
                          std::to_string(Now()) + R"(},"d@e.f":{"failures":2,"updated_at":)" +
                          std::to_string(Now()) + "}}}");
  // The string "3" is not accepted as an integer, so failures keeps its default of 0. The second
  // address is still read in full, and its absent locked_until stays 0.
  EXPECT_EQ(store_->LoginStateFor("a@b.c").Failures, 0);
  EXPECT_EQ(store_->LoginStateFor("d@e.f").Failures, 2);
}

TEST(LoginStateTest, DerivedOperations) {
  const auto now = base::TimePoint(std::chrono::seconds(1000));
  struct Case {
    const char* name;
    LoginState st;
    bool locked;
    base::Duration remaining;
    int64_t attempts;
    bool warn;
  };
  // Each state lists failures, locked until and updated at, in that order. The lock ending at 1000
  // is already open at now = 1000, yet its 5 failures still leave no attempts and still warn,
  // since these operations do not reset the count.
  const Case cases[] = {
      {"fresh", {0, 0, 0}, false, 0s, 5, false},
      {"one failure", {1, 0, 990}, false, 0s, 4, false},
      {"two failures warn", {2, 0, 990}, false, 0s, 3, true},
      {"over the limit without lock", {7, 0, 990}, false, 0s, 0, true},
      {"locked", {5, 1600, 1000}, true, 600s, 0, false},
      {"lock ends exactly now", {5, 1000, 1000}, false, 0s, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.st.Locked(now), c.locked);
    EXPECT_EQ(c.st.RemainingLock(now), c.remaining);
    EXPECT_EQ(c.st.RemainingAttempts(now), c.attempts);
    EXPECT_EQ(c.st.ShouldWarn(now), c.warn);
  }
  // Partial seconds are cut off, not rounded.
  LoginState locked{5, 1600, 1000};
  // 1600 - 1001.5 leaves 598.5 seconds, reported as 598.
  EXPECT_EQ(locked.RemainingLock(now + std::chrono::milliseconds(1500)), 598s);
}

TEST(LooksLikeLockoutTest, RecognisesThePanelsRateLimitTexts) {
  // The last case shows that only the listed Chinese phrases count; an English message of the same
  // meaning does not match.
  const std::pair<const char*, bool> cases[] = {
      {"账号已锁定", true},         {"尝试次数过多", true},
      {"登录次数过多", true},       {"操作频繁，请稍后再试", true},
      {"请稍后", true},             {"该邮箱已被限制登录", true},
      {"邮箱或密码错误", false},    {"", false},
      {"Too many attempts", false},
  };
  for (const auto& [msg, want] : cases) {
    EXPECT_EQ(LooksLikeLockout(msg), want) << msg;
  }
}

TEST(NormalizeEmailTest, TrimsAndLowerCases) {
  // Mixes a no-break space with a plain one in front and a line break behind, so trimming has to
  // repeat on both sides.
  EXPECT_EQ(NormalizeEmail("\u00a0 Ab@C.d\r\n"), "ab@c.d");
  EXPECT_EQ(NormalizeEmail("\u3000"), "");
  // Interior blanks are part of what was typed.
  EXPECT_EQ(NormalizeEmail(" a b@c "), "a b@c");
}

}  // namespace
}  // namespace velquora::store

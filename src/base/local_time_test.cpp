/*
 * Checks the calendar conversion and the day arithmetic under chosen time zones. Each test holds a
 * ZoneScope, which changes the TZ variable for the whole process, so the conversions have to run
 * while it is alive. The expected values come from fixed instants, so the machine's own zone has
 * no influence.
 */
#include "base/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace velquora::base {
namespace {

// Sets the process time zone for one test and restores it after.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied before Set runs, since changing the environment may invalidate the pointer that
    // getenv returned.
    if (had_) old_ = old;
    Set(tz);
  }
  ~ZoneScope() { Set(had_ ? old_.c_str() : nullptr); }

 private:
  static void Set(const char* tz) {
#ifdef _WIN32
    _putenv_s("TZ", tz ? tz : "");
    _tzset();
#else
    if (tz) {
      setenv("TZ", tz, 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
#endif
  }
  bool had_ = false;
  std::string old_;
};

TimePoint At(int64_t unix_ms) { return TimePoint(std::chrono::milliseconds(unix_ms)); }

TEST(LocalTimeTest, CivilFieldsAndOffsetInFixedZones) {
  // 2026-12-15T04:01:02.345Z
  const TimePoint t = At(1'797'307'262'345);
  // The sign in a POSIX TZ string counts west of UTC, so CST-8 is eight hours ahead and its offset
  // is +28800.
  struct Case {
    const char* tz;
    int day, hour, minute, offset;
  } cases[] = {
      {"UTC0", 15, 4, 1, 0},
      {"CST-8", 15, 12, 1, 8 * 3600},
      {"XST+5", 14, 23, 1, -5 * 3600},
      {"IST-5:30", 15, 9, 31, 5 * 3600 + 1800},
  };
  for (const auto& tc : cases) {
    ZoneScope zone(tc.tz);
    CivilTime c = ToLocal(t);
    EXPECT_EQ(c.offset_seconds, tc.offset) << tc.tz;
    EXPECT_EQ(c.day, tc.day) << tc.tz;
    EXPECT_EQ(c.hour, tc.hour) << tc.tz;
    EXPECT_EQ(c.minute, tc.minute) << tc.tz;
    EXPECT_EQ(c.second, 2);
    EXPECT_EQ(c.nanos, 345'000'000);
    EXPECT_EQ(FormatDateCompact(c), tc.day == 15 ? "20261215" : "20261214");
  }
}

#ifndef _WIN32
// Calendar days keep the wall-clock time across a daylight-saving change, so
// the span is 7*24h plus or minus the shifted hour.
TEST(LocalTimeTest, AddLocalDaysKeepsWallClockAcrossDaylightSaving) {
  ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const TimePoint after_spring = At(1'775'127'600'000);  // 2026-04-02 13:00 CEST
  TimePoint back = AddLocalDays(after_spring, -7);
  // Going back crosses 29 March, when clocks moved forward: 26 March 13:00 is 12:00 UTC and 2
  // April 13:00 is 11:00 UTC, so the span is 167 hours.
  EXPECT_EQ(after_spring - back, std::chrono::hours(7 * 24 - 1));
  EXPECT_EQ(ToLocal(back).hour, 13);
}
#endif

TEST(LocalTimeTest, AddLocalDaysInFixedZoneIsWholeDays) {
  ZoneScope zone("CST-8");
  const TimePoint t = At(1'797'307'262'345);
  EXPECT_EQ(t - AddLocalDays(t, -7), std::chrono::hours(7 * 24));
}

}  // namespace
}  // namespace velquora::base

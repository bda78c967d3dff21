/*
 * Turns instants into local calendar fields and moves them by calendar days, relying on the C
 * library for the zone rules. Both conversions split the instant into whole seconds and a
 * fraction, because the library works in seconds, and put the fraction back at the end. When the
 * library cannot break the time down, ToLocal falls back to UTC fields and AddLocalDays to 24-hour
 * days.
 */
#include "base/local_time.h"

#include <ctime>

#include <fmt/format.h>

namespace velquora::base {

namespace {

bool LocalTm(std::time_t secs, std::tm* out) {
#ifdef _WIN32
  return localtime_s(out, &secs) == 0;
#else
  return localtime_r(&secs, out) != nullptr;
#endif
}

// Seconds since the epoch of the civil time read as if it were UTC.
int64_t CivilAsUtc(const std::tm& tm) {
  using namespace std::chrono;
  auto days = sys_days(year_month_day(year(tm.tm_year + 1900), month(tm.tm_mon + 1),
                                      day(tm.tm_mday)));
  return days.time_since_epoch().count() * 86400LL + tm.tm_hour * 3600LL + tm.tm_min * 60LL +
         tm.tm_sec;
}

}  // namespace

CivilTime ToLocal(TimePoint t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // Floor rather than truncation keeps nanos non-negative before the epoch: -0.5 s becomes second
  // -1 plus 500'000'000 ns.
  auto secs = floor<seconds>(since);
  int nanos = static_cast<int>(duration_cast<nanoseconds>(since - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.count());

  CivilTime c;
  std::tm tm{};
  if (!LocalTm(tt, &tm)) {
    // No zone information: report UTC rather than nothing.
    auto dp = floor<days>(sys_seconds(secs));
    year_month_day ymd(dp);
    hh_mm_ss hms(sys_seconds(secs) - dp);
    c.year = int(ymd.year());
    c.month = int(unsigned(ymd.month()));
    c.day = int(unsigned(ymd.day()));
    c.hour = int(hms.hours().count());
    c.minute = int(hms.minutes().count());
    c.second = int(hms.seconds().count());
    c.nanos = nanos;
    return c;
  }
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.nanos = nanos;
  // The local fields reread as UTC differ from the true instant by the zone offset: 04:01:02 UTC
  // shown as 12:01:02 gives +28800.
  c.offset_seconds = static_cast<int>(CivilAsUtc(tm) - static_cast<int64_t>(tt));
  return c;
}

TimePoint AddLocalDays(TimePoint t, int days) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  auto secs = floor<seconds>(since);
  auto frac = since - secs;
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (!LocalTm(tt, &tm)) return t + std::chrono::hours(24) * days;
  // The day may leave the month's range; mktime normalises it, so 3 January minus 7 days, day -4,
  // becomes 27 December.
  tm.tm_mday += days;
  tm.tm_isdst = -1;  // let the library decide for the new date
  std::time_t moved = std::mktime(&tm);
  if (moved == static_cast<std::time_t>(-1)) return t + std::chrono::hours(24) * days;
  return TimePoint(duration_cast<TimePoint::duration>(seconds(moved) + frac));
}

std::string FormatDateCompact(const CivilTime& c) {
  return fmt::format("{:04d}{:02d}{:02d}", c.year, c.month, c.day);
}

}  // namespace velquora::base

// Local (wall-clock) time: the broken-down civil time of an instant in the
// process's time zone, with the zone's offset. Used for log time stamps,
// dated file names and "N calendar days ago" cut-offs. Never used for
// protocol timing (that goes through Clock).
#pragma once

#include <string>

#include "base/clock.h"

namespace velquora::base {

struct CivilTime {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanos = 0;           // 0-999'999'999
  int offset_seconds = 0;  // east of UTC, e.g. +28800 for UTC+8
};

// The instant in the local time zone.
CivilTime ToLocal(TimePoint t);

// The same wall-clock time `days` calendar days later (negative: earlier) in
// the local time zone, as an instant. Across a daylight-saving change this
// differs from adding days * 24 hours.
TimePoint AddLocalDays(TimePoint t, int days);

// "20261215": year, month and day in eight digits.
std::string FormatDateCompact(const CivilTime& c);

}  // namespace velquora::base

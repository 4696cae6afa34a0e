// Points in time and their RFC 3339 text, one codec for the state file and the wire.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace qb {

// A point in time to the nanosecond; it reaches from the year 1678 to 2261.
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class TimeForm {
  // Up to nine fractional digits (the state file).
  Nano,
  // Up to six fractional digits, finer ones dropped on reading; TimePoint{} stands for the zero
  // time "0001-01-01T00:00:00Z" both ways (the node wire format).
  Micro,
};

// In the local zone with its offset ("Z" for offset zero), trailing fractional zeros dropped:
// "2026-12-15T10:04:05.5+05:30".
std::string formatTime(TimePoint t, TimeForm form);

// The same in the given offset from UTC instead of the local zone's.
std::string formatTime(TimePoint t, TimeForm form, std::chrono::seconds offset);
// The local zone's offset from UTC at t.
std::chrono::seconds localOffset(TimePoint t);

// Any offset, "T"/"Z" in either case. Errors never quote the text: it comes from outside.
Result<TimePoint> parseTime(std::string_view text, TimeForm form);

// A point in time with the offset from UTC it was written in.
struct ZonedTime {
  TimePoint At;
  std::chrono::seconds Offset{0};
};
// parseTime that keeps the offset.
Result<ZonedTime> parseZonedTime(std::string_view text, TimeForm form);

}  // namespace qb

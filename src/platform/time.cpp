/*
 * Turns time points into RFC 3339 text and back with integer arithmetic on nanoseconds since 1970.
 * Writing adds the offset to the seconds and has gmtime_r split the sum into date fields; reading
 * checks the fixed layout, computes the seconds and subtracts the offset. The Micro form needs a
 * special case in both directions, because the year 1 does not fit in 64-bit nanoseconds.
 */
#include "platform/time.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace qb {

namespace {

using std::chrono::nanoseconds;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";
// Seconds from 1970 back to the zero time.
constexpr int64_t kZeroTimeUnix = -62135596800;

// Reads n decimal digits at pos.
bool digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Setting bit 0x20 makes an ASCII capital lower-case, 'T' (0x54) to 't' (0x74), so upper must be a
// capital letter.
bool letter(std::string_view s, size_t pos, char upper) {
  return pos < s.size() && (s[pos] == upper || s[pos] == (upper | 0x20));
}

}  // namespace

std::chrono::seconds localOffset(TimePoint t) {
  std::time_t tt = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm lt{};
  localtime_r(&tt, &lt);
  return std::chrono::seconds(lt.tm_gmtoff);
}

std::string formatTime(TimePoint t, TimeForm form) {
  return formatTime(t, form, localOffset(t));
}

std::string formatTime(TimePoint t, TimeForm form, std::chrono::seconds offsetFromUTC) {
  if (form == TimeForm::Micro && t == TimePoint{}) return kZeroTime;
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / kNanosPerSecond;
  int64_t frac = ns % kNanosPerSecond;
  // Division truncates towards zero, so times before 1970 borrow a second: -1 ns gives secs 0 and
  // frac -1, then secs -1 and frac 999999999.
  if (frac < 0) {
    frac += kNanosPerSecond;
    secs -= 1;
  }
  const long offset = static_cast<long>(offsetFromUTC.count());
  std::time_t tt = secs + offset;
  std::tm lt{};
  gmtime_r(&tt, &lt);
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", lt.tm_year + 1900,
                              lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  // Cut before the zero test, so that 999 ns prints no fraction at all.
  if (form == TimeForm::Micro) frac /= 1000;
  if (frac != 0) {
    std::string text =
        form == TimeForm::Micro ? fmt::format("{:06}", frac) : fmt::format("{:09}", frac);
    // frac is not zero here, so at least one digit stays: "500000" becomes "5".
    text.erase(text.find_last_not_of('0') + 1);
    s += "." + text;
  }
  if (offset == 0) return s + "Z";
  char sign = offset < 0 ? '-' : '+';
  long minutes = std::labs(offset) / 60;
  return s + fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

Result<TimePoint> parseTime(std::string_view s, TimeForm form) {
  auto z = parseZonedTime(s, form);
  if (!z) return fail(z.error());
  return z->At;
}

Result<ZonedTime> parseZonedTime(std::string_view s, TimeForm form) {
  auto bad = [] { return fail(Error("parsing time: not an RFC 3339 time")); };
  int64_t year, month, day, hour, minute, second;
  // The length test precedes direct indexing. Twenty characters is the shortest form, with a final
  // "Z", so s[19] exists below.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || !letter(s, 10, 'T') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return bad();
  }
  size_t i = 19;
  int64_t nanos = 0;
  if (s[i] == '.') {
    size_t start = ++i;
    // The weight of the first fractional digit. It falls to 0 after six or nine digits, so further
    // ones are accepted but add nothing: ".1234567" in Micro gives 123456, then 123456000 ns.
    int64_t scale = form == TimeForm::Micro ? 100'000 : 100'000'000;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
    }
    if (i == start) return bad();
    if (form == TimeForm::Micro) nanos *= 1000;
  }
  int64_t offset = 0, oh = 0, om = 0;
  if (i + 1 == s.size() && letter(s, i, 'Z')) {
    // UTC
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && digits(s, i + 1, 2, oh) &&
             s[i + 3] == ':' && digits(s, i + 4, 2, om) && oh < 24 && om < 60) {
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)),
                                   std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  // date.ok() refuses days such as 30 February; a leap second written as 60 is refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  int64_t secs = std::chrono::sys_days(date).time_since_epoch().count() * 86400 + hour * 3600 +
                 minute * 60 + second - offset;
  const std::chrono::seconds off(offset);
  // Must come before the range check, which the year 1 would fail.
  if (form == TimeForm::Micro && secs == kZeroTimeUnix && nanos == 0) {
    return ZonedTime{TimePoint{}, off};
  }
  // One second less than fits, which leaves room to add nanos without overflow.
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
  if (secs < -limit || secs > limit) return fail(Error("parsing time: out of range"));
  return ZonedTime{TimePoint(nanoseconds(secs * kNanosPerSecond + nanos)), off};
}

}  // namespace qb

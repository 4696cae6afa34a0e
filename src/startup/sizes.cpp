#include "startup/sizes.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <re2/re2.h>

#include "platform/text.h"

namespace qb {

namespace {

// The shortest plain decimal that reads back to v: no exponent, no trailing zeros.
std::string shortestDecimal(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Rounded half away from zero and kept inside the int64 range, so that absurd amounts can't
// overflow.
int64_t roundToInt64(double v) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  double r = std::round(v);
  if (!(r < kLimit)) return std::numeric_limits<int64_t>::max();
  if (r < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

// One decimal of mb / unit, with the unit's name.
std::string tenths(int64_t mb, double unit, const char* name) {
  double t = std::round(static_cast<double>(mb) * (1 / unit) * 10) / 10;
  return shortestDecimal(t) + " " + name;
}

}  // namespace

Size Add(Size s, Size o) {
  return {s.MemoryMB + o.MemoryMB, s.CPUs + o.CPUs};
}

Size Sub(Size s, Size o) {
  return {s.MemoryMB - o.MemoryMB, s.CPUs - o.CPUs};
}

bool Fits(Size s, Size in) {
  return s.MemoryMB <= in.MemoryMB && s.CPUs <= in.CPUs + 0.000000001;
}

std::string String(Size s) {
  std::string mem = s.MemoryMB >= 1024 && s.MemoryMB % 1024 == 0
                        ? fmt::format("{} GB", s.MemoryMB / 1024)
                        : fmt::format("{} MB", s.MemoryMB);
  std::string cpu = s.CPUs == 1 ? "1 CPU" : shortestDecimal(s.CPUs) + " CPUs";
  return mem + " RAM, " + cpu;
}

std::string formatMB(int64_t mb) {
  if (mb < 1024) return fmt::format("{} MB", mb);
  if (mb < 1048576) return tenths(mb, 1024, "GB");
  return tenths(mb, 1048576, "TB");
}

const re2::RE2& storageToken() {
  static const re2::RE2 re(R"(^([+-]?)(\d+(?:\.\d+)?)(tib|tb|t|gib|gb|g|mib|mb|m)$)");
  return re;
}

Result<int64_t> parseSizeMB(std::string_view text) {
  std::string s;
  for (char c : trimSpace(text)) {
    if (c == ' ') continue;
    s += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  std::string sign, number, unit;
  if (!re2::RE2::FullMatch(s, storageToken(), &sign, &number, &unit) || !sign.empty()) {
    return fail(errorf("{} isn't a size like 5G or 500M", quote(text)));
  }
  // toMB saturates at the int64 maximum, which no double below 2^63 rounds to.
  int64_t mb = toMB(number, unit);
  if (mb == std::numeric_limits<int64_t>::max()) {
    return fail(errorf("{} isn't a size like 5G or 500M", quote(text)));
  }
  return mb;
}

int64_t toMB(std::string_view number, std::string_view unit) {
  double v = 0;
  auto r = std::from_chars(number.data(), number.data() + number.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small for a double (a whole part of zeros) is 0; too big saturates below.
    bool tiny = number.substr(0, number.find('.')).find_first_not_of('0') == std::string_view::npos;
    v = tiny ? 0 : std::numeric_limits<double>::infinity();
  }
  if (unit.starts_with('g')) v *= 1024;
  if (unit.starts_with('t')) v *= 1048576;
  return roundToInt64(v);
}

std::string human(Duration d) {
  if (d <= Duration::zero()) return "0m";
  constexpr int64_t kMinute = 60'000'000'000;
  int64_t minutes = d.count() / kMinute + (d.count() % kMinute >= kMinute / 2 ? 1 : 0);
  int64_t days = minutes / (24 * 60), rest = minutes % (24 * 60);
  std::string out;
  if (days > 0) out += fmt::format("{}d", days);
  if (rest > 0) {
    int64_t h = rest / 60, m = rest % 60;
    if (h > 0) out += fmt::format("{}h", h);
    if (m > 0 || h == 0) out += fmt::format("{}m", m);
  }
  return out.empty() ? "0m" : out;
}

}  // namespace qb

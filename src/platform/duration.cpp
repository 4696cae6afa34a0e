/*
 * Converts between nanosecond durations and their text form. formatDuration fills a small buffer
 * from its end towards its front: fmtFrac and fmtInt write before position w and return the new
 * one, so the unit goes in first and the sign last. parseDuration reads pairs of number and unit
 * from left to right, adds them up as an unsigned magnitude and applies the sign at the end.
 */
#include "platform/duration.h"

#include <cstdint>
#include <limits>

#include "platform/text.h"

namespace qb {

namespace {

// Writes the fraction of v / 10^prec into the tail of buf before w, trailing zeros dropped.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Digits come lowest first, and none is written before the first nonzero one. v is left holding
  // the whole part: 1500000 with prec 6 writes ".5" and leaves 1 for fmtInt.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string formatDuration(Duration d) {
  // The longest result, "-2562047h47m16.854775808s", takes 25 characters.
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating after the cast also works for the smallest int64_t, whose magnitude of 2^63 has no
  // signed counterpart.
  uint64_t u = neg ? -static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1'000'000'000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The two bytes go in last one first, as the buffer is filled backwards.
      buf[--w] = '\xB5';  // µ in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    // Smaller units are kept even when zero: 3600 seconds write "0s", then "0m", then "1h", giving
    // "1h0m0s".
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> parseDuration(std::string_view orig) {
  auto invalid = [&] { return fail(errorf("time: invalid duration {}", quote(orig))); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // One more than the largest positive count, so that the most negative duration can be parsed
  // too.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  uint64_t total = 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
    }
    if (overflow) return invalid();
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (f > (kMax - 1) / 10) continue;  // further digits only lose precision
        f = f * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // "1." and ".5" are accepted, but a lone "." has no digits on either side.
    if (!pre && !post) return invalid();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return fail(errorf("time: missing unit in duration {}", quote(orig)));
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      mult = 1'000;
    } else if (unit == "ms") {
      mult = 1'000'000;
    } else if (unit == "s") {
      mult = 1'000'000'000;
    } else if (unit == "m") {
      mult = 60'000'000'000;
    } else if (unit == "h") {
      mult = 3'600'000'000'000;
    } else {
      return fail(errorf("time: unknown unit {} in duration {}", quote(unit), quote(orig)));
    }
    // Dividing the limit instead of multiplying v keeps the test itself from overflowing.
    if (v > kMax / mult) return invalid();
    v *= mult;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, so 5 * (3.6e12 / 10) = 1.8e12 ns are added to the hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(mult) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  // Subtracting 1 before the cast and again after it reaches -2^63 without signed overflow; a
  // total of 0 wraps to -1 and comes back as 0.
  if (neg) return Duration(-static_cast<int64_t>(total - 1) - 1);
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace qb

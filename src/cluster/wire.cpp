/*
 * Turns frames, call parameters, node reports and start specs into JSON and back. To decode, a
 * scanner checks the text and members() cuts an object into keys and raw views of the input; the
 * get* functions convert these and name the failing path in their errors. The views live only as
 * long as the text, so results are copied out or, for large values, take over the whole buffer.
 * Encoding appends to a string, while the wireText forms keep a large value apart, between a head
 * and a tail. Unknown keys are skipped once they scan as valid JSON.
 */
#include "cluster/wire.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QB_SCAN_AVX2 1
#endif

#include <fmt/format.h>

#include "platform/crypto.h"
#include "platform/text.h"

namespace qb {

namespace {

#ifdef QB_SCAN_AVX2
// The start of plainRun's work, 64 bytes at a time, where the CPU has AVX2.
__attribute__((target("avx2"))) const char* plainRunAVX2(const char* p, const char* end) {
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\'),
                control = _mm256_set1_epi8(0x1f);
  while (end - p >= 64) {
    __m256i hit = _mm256_setzero_si256();
    for (int half = 0; half < 2; ++half) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * half));
      hit = _mm256_or_si256(
          hit, _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)));
      // AVX2 has no unsigned byte compare, so min(v, 0x1f) == v stands in for v <= 0x1f: 0x0a
      // stays 0x0a and is a hit, while 'A' (0x41) becomes 0x1f and isn't. Bytes from 0x80 up
      // aren't hits either.
      hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(_mm256_min_epu8(v, control), v));
    }
    // Leaves p at the start of the block that holds the hit, not at the hit itself; plainRun's
    // narrower loops go on from there.
    if (!_mm256_testz_si256(hit, hit)) break;
    p += 64;
  }
  return p;
}

// Asked once and kept. The AVX2 functions are compiled for that target alone, so calling one
// without this check could end in an illegal instruction on a CPU that lacks it.
bool haveAVX2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return have;
}
#endif

// A validating JSON scanner that records where values are instead of building a tree: the
// home-transfer chunks are megabytes of base64 inside one string, which it only has to skip.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  size_t pos() const { return pos_; }
  bool atEnd() const { return pos_ == s_.size(); }
  // The '\0' at the end matches no token, so callers can test the next character without a bounds
  // check of their own. A NUL byte in the text looks the same and is refused too, since no value
  // begins with it.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

  void ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool eat(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  void skip(size_t n) { pos_ = std::min(pos_ + n, s_.size()); }

  // Skips one value; false when it is not valid JSON.
  bool value(int depth = 0) {
    // Containers recurse, so the depth is bounded to spare the stack: the outermost value has
    // depth 0, one at 256 still passes and one at 257 fails the scan.
    if (depth > kMaxDepth) return false;
    switch (peek()) {
      case '"':
        return string();
      case '{':
        return container('}', depth);
      case '[':
        return container(']', depth);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        // Whatever is left must be a number; at the end of the text number() fails for want of a
        // digit.
        return number();
    }
  }

  // pos_ gets past the closing quote only on success. plainRun may stop a few bytes before the one
  // that matters, so each pass handles a single byte or escape, ordinary or not, and then tries
  // the jump again. Bytes from 0x80 up pass without a UTF-8 check.
  bool string() {
    if (!eat('"')) return false;
    const char* p = s_.data() + pos_;
    const char* end = s_.data() + s_.size();
    while (p < end) {
      p = plainRun(p, end);
      if (p == end) break;
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        pos_ = static_cast<size_t>(p + 1 - s_.data());
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++p >= end) return false;
        switch (*p) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            break;
          case 'u':
            // Checks only that four hex digits follow; unescape relies on them being there and
            // deals with surrogates itself.
            for (int k = 0; k < 4; ++k) {
              if (++p >= end || !std::isxdigit(static_cast<unsigned char>(*p))) return false;
            }
            break;
          default:
            return false;
        }
      }
      ++p;
    }
    return false;
  }

 private:
  static constexpr int kMaxDepth = 256;

  // Skips what needs no look inside a string (no quote, backslash or control character), since
  // a transfer chunk is megabytes of it: 64 bytes at a time with AVX2, then 16 with SSE2, then 8.
  // Returns the first byte that needs a look, or where the last short block begins.
  static const char* plainRun(const char* p, const char* end) {
#ifdef QB_SCAN_AVX2
    if (haveAVX2()) p = plainRunAVX2(p, end);
#endif
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                  control = _mm_set1_epi8(0x1f);
    while (end - p >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i hit =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                       _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
      // The lowest set bit of the mask belongs to the first byte that hit: a mask of 0b1000 gives
      // p + 3.
      if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
      p += 16;
    }
#endif
    constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    // Nonzero when some byte of v is zero: subtracting 1 sets that byte's top bit, and ~v drops
    // the bytes whose top bit was set before. XOR with a repeated character turns a match into
    // such a zero. A borrow can also mark a byte above a real hit, so the result tells that there
    // is one but not where, and the loop leaves the block to string().
    auto anyZero = [](uint64_t v) { return (v - ones) & ~v & highs; };
    while (end - p >= 8) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      // The third test finds bytes below 0x20 in the same way: 0x0a - 0x20 wraps to 0xea, with its
      // top bit set, while 0x41 - 0x20 = 0x21 has it clear.
      if (anyZero(v ^ (ones * '"')) | anyZero(v ^ (ones * '\\')) |
          ((v - ones * 0x20) & ~v & highs)) {
        break;
      }
      p += 8;
    }
    return p;
  }

  bool literal(std::string_view word) {
    // Near the end of the text substr gives a shorter piece, so a cut-off "tru" compares unequal.
    // What follows the word isn't looked at: the x in "truex" is refused by the caller, which
    // expects a comma or a closing mark.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool digits() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  // Follows JSON's number grammar without reading the value: "-0.5e+3" passes, while "01", "1."
  // and "-" fail. Range is left to getInt and getDouble, so a number too large for either still
  // scans.
  bool number() {
    eat('-');
    if (eat('0')) {
      if (peek() >= '0' && peek() <= '9') return false;
    } else if (!digits()) {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }

  // value() has already seen the opening mark, so it is stepped over without a test. After a comma
  // the loop insists on another element, which makes "[1,]" invalid, and likewise an object with a
  // trailing comma. Repeated keys are let through.
  bool container(char close, int depth) {
    ++pos_;
    ws();
    if (eat(close)) return true;
    for (;;) {
      if (close == '}') {
        if (!string()) return false;
        ws();
        if (!eat(':')) return false;
        ws();
      }
      if (!value(depth + 1)) return false;
      ws();
      if (eat(close)) return true;
      if (!eat(',')) return false;
      ws();
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

Error badAt(std::string_view where, std::string_view what) {
  return errorf("{}: {}", where, what);
}

uint32_t hex4(std::string_view s) {
  uint32_t v = 0;
  std::from_chars(s.data(), s.data() + 4, v, 16);
  return v;
}

// The text of a string literal the scanner has accepted (quotes included).
std::string unescape(std::string_view lit) {
  std::string_view body = lit.substr(1, lit.size() - 2);
  std::string out;
  out.reserve(body.size());
  size_t i = 0;
  // Copies the text between backslashes in whole runs. Reading past a backslash needs no bounds
  // check, since the scanner accepts one only with its full escape behind it.
  while (i < body.size()) {
    size_t bs = body.find('\\', i);
    if (bs == std::string_view::npos) {
      out.append(body.substr(i));
      break;
    }
    out.append(body.substr(i, bs - i));
    char c = body[bs + 1];
    i = bs + 2;
    switch (c) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t cp = hex4(body.substr(i));
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && body.substr(i, 2) == "\\u") {
          uint32_t lo = hex4(body.substr(i + 2));
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        // A lone surrogate reads as the replacement character.
        if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
        encodeUTF8(out, cp);
        break;
      }
      // A quote, a backslash and a slash stand for themselves; the scanner lets no other character
      // come here.
      default:
        out += c;
        break;
    }
  }
  return out;
}

// raw points into the text given to members() and is valid only while that text lives. It has no
// white space around it, which is why the get* functions may compare it with null or go by its
// first character.
struct Member {
  std::string key;
  std::string_view raw;
  // A base64 value read on the way (see plainBytes): its bytes.
  std::optional<std::string> bytes;
};

// A base64 string read without a scan of its own: the standard alphabet needs no escapes, so a
// plain one ends at the first quote, and decoding it checks every character on the way. Returns
// the length of the literal at text[at], or 0 when it needs the general way (not a string,
// escapes, or not base64).
size_t plainBytes(std::string_view text, size_t at, std::optional<std::string>& out) {
  if (at >= text.size() || text[at] != '"') return 0;
  const char* body = text.data() + at + 1;
  // With an escaped quote in the string this finds the wrong end, but then the backslash is in the
  // body, the decoding refuses it and the value goes to the full scan.
  const void* quote = std::memchr(body, '"', text.size() - at - 1);
  if (quote == nullptr) return 0;
  auto bytes = base64Decode({body, static_cast<size_t>(static_cast<const char*>(quote) - body)});
  if (!bytes) return 0;
  out = std::move(*bytes);
  // Both quotes count: "QUJD" gives 6 and an empty string gives 2, so 0 is free to mean failure.
  return static_cast<size_t>(static_cast<const char*>(quote) + 1 - (text.data() + at));
}

// The members of one JSON object (the whole text), in order, their values as raw text. The
// values of bytesKey that are plain base64 come decoded as well. With untilKey, it stops after
// the first member of that name and leaves the rest unread.
Result<std::vector<Member>> members(std::string_view text, std::string_view where,
                                    std::string_view bytesKey = {},
                                    std::string_view untilKey = {}) {
  Scanner sc(text);
  // Repeated keys stay as separate entries in their order, so in the decoders that loop over them
  // a later value can overwrite an earlier one.
  std::vector<Member> out;
  auto notObject = [&] { return fail(badAt(where, "not a JSON object")); };
  sc.ws();
  if (!sc.eat('{')) return notObject();
  sc.ws();
  if (!sc.eat('}')) {
    for (;;) {
      size_t k = sc.pos();
      if (!sc.string()) return notObject();
      std::string key = unescape(text.substr(k, sc.pos() - k));
      sc.ws();
      if (!sc.eat(':')) return notObject();
      sc.ws();
      size_t v = sc.pos();
      std::optional<std::string> bytes;
      // When plainBytes succeeds it has checked the literal, and the scanner only jumps over it.
      // On 0 the position hasn't moved, and the ordinary scan decides whether the value is valid.
      if (size_t n = key == bytesKey ? plainBytes(text, v, bytes) : 0) {
        sc.skip(n);
      } else if (!sc.value()) {
        return notObject();
      }
      out.push_back({std::move(key), text.substr(v, sc.pos() - v), std::move(bytes)});
      // What follows isn't even scanned, so with untilKey a success says nothing about the rest of
      // the text. When the key never comes, the whole object is read and the last entry, if there
      // is one, has another name.
      if (!untilKey.empty() && out.back().key == untilKey) return out;
      sc.ws();
      if (sc.eat('}')) break;
      if (!sc.eat(',')) return notObject();
      sc.ws();
    }
  }
  sc.ws();
  if (!sc.atEnd()) return notObject();
  return out;
}

// The elements of a JSON array, whose validity the caller's scan has already checked.
std::vector<std::string_view> elements(std::string_view raw) {
  // The results of eat('[') and value() aren't looked at, so raw must be a valid array that starts
  // at its bracket. members() hands out values of that shape, and forEach tests the first
  // character.
  Scanner sc(raw);
  std::vector<std::string_view> out;
  sc.eat('[');
  sc.ws();
  if (sc.eat(']')) return out;
  for (;;) {
    size_t v = sc.pos();
    sc.value();
    out.push_back(raw.substr(v, sc.pos() - v));
    sc.ws();
    if (!sc.eat(',')) break;
    sc.ws();
  }
  return out;
}

std::string path(std::string_view where, std::string_view key) {
  return fmt::format("{}.{}", where, key);
}

// Here and in the other get* functions null is a success that leaves out alone, so a field keeps
// what it had. raw must have passed the scan: only then does an opening quote promise a closing
// one.
Status getString(std::string_view raw, std::string_view where, std::string& out) {
  if (raw == "null") return {};
  if (raw.empty() || raw.front() != '"') return fail(badAt(where, "not a string"));
  out = unescape(raw);
  return {};
}

Status getInt(std::string_view raw, std::string_view where, int64_t& out) {
  if (raw == "null") return {};
  // The whole number must be used up: "4.0" and "1e3" are valid JSON, but reading stops at the dot
  // or the e and they are refused. So is 9223372036854775808, one above the largest int64_t.
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), out);
  if (ec != std::errc() || p != raw.data() + raw.size()) {
    return fail(badAt(where, "not a 64-bit integer"));
  }
  return {};
}

Status getDouble(std::string_view raw, std::string_view where, double& out) {
  if (raw == "null") return {};
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), out);
  // A number beyond the range of a double, such as 1e400, is an error here and doesn't turn into
  // infinity.
  if (ec != std::errc() || p != raw.data() + raw.size() || !std::isfinite(out)) {
    return fail(badAt(where, "not a number"));
  }
  return {};
}

Status getBool(std::string_view raw, std::string_view where, bool& out) {
  if (raw == "null") return {};
  if (raw == "true" || raw == "false") {
    out = raw == "true";
    return {};
  }
  return fail(badAt(where, "not a boolean"));
}

// A base64 string; the fast way when it holds no escapes, as the standard alphabet needs none.
Status getBytes(std::string_view raw, std::string_view where, std::string& out) {
  if (raw == "null") return {};
  if (raw.empty() || raw.front() != '"') return fail(badAt(where, "not a base64 string"));
  std::string_view body = raw.substr(1, raw.size() - 2);
  std::string escaped;
  // JSON allows a slash to be written as "\/", and the slash belongs to the base64 alphabet, so
  // escapes are resolved before decoding. body then points into escaped, which is declared outside
  // this block to live long enough.
  if (body.find('\\') != std::string_view::npos) {
    escaped = unescape(raw);
    body = escaped;
  }
  auto bytes = base64Decode(body);
  if (!bytes) return fail(badAt(where, bytes.error().message()));
  out = std::move(*bytes);
  return {};
}

#ifdef QB_SCAN_AVX2
__attribute__((target("avx2"))) bool asciiUnescapedAVX2(std::string_view s) {
  const __m256i backslash = _mm256_set1_epi8('\\');
  // There is no early way out: the marks of all full blocks are gathered and tested once after the
  // loop, and the last s.size() % 32 bytes are looked at one by one.
  __m256i seen = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= s.size(); i += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.data() + i));
    // The top bit of a byte at or above 0x80, or of a match.
    seen = _mm256_or_si256(seen, _mm256_or_si256(v, _mm256_cmpeq_epi8(v, backslash)));
  }
  if (_mm256_movemask_epi8(seen) != 0) return false;
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80 || s[i] == '\\') return false;
  }
  return true;
}
#endif

// Neither a byte at or above 0x80 nor a backslash in s.
bool asciiUnescaped(std::string_view s) {
#ifdef QB_SCAN_AVX2
  if (haveAVX2()) return asciiUnescapedAVX2(s);
#endif
  if (s.find('\\') != std::string_view::npos) return false;
  uint64_t seen = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    seen |= v;
  }
  // Leftover bytes land in the lowest byte of seen, where the mask tests their top bit like the
  // others.
  for (; i < s.size(); ++i) seen |= static_cast<unsigned char>(s[i]);
  return (seen & 0x8080808080808080) == 0;
}

// A base64 string as text that can be written again as it stands: so when it is ASCII (a frame
// that came in binary is not checked as UTF-8, and the text goes out in a text frame) without
// escapes (the scan has found no quote or control character in it). Then asis, when given,
// gets the text's place in raw and out stays empty. Else it is decoded and encoded again into
// out, which fails on anything but base64.
Status getBase64Text(std::string_view raw, std::string_view where, heldText& out,
                     std::string_view* asis) {
  if (raw == "null") return {};
  if (raw.empty() || raw.front() != '"') return fail(badAt(where, "not a base64 string"));
  std::string_view body = raw.substr(1, raw.size() - 2);
  // This way the text is only found fit to be written again, not checked to be base64; that is
  // left to whoever decodes it.
  if (asciiUnescaped(body)) {
    if (asis != nullptr) {
      *asis = body;
      out = heldText();
    } else {
      out = std::string(body);
    }
    return {};
  }
  std::string bytes;
  if (auto st = getBytes(raw, where, bytes); !st) return st;
  out = base64Encode(bytes);
  // Undoes the place that an earlier "data" member may have left; otherwise takeCallParamsBase64
  // would replace the text just encoded with that older one.
  if (asis != nullptr) *asis = {};
  return {};
}

// Fields are set in place: a missing key keeps the value out had, and after an error out may be
// half filled, so the decoders give up the whole record then.
Status getSize(std::string_view raw, std::string_view where, Size& out) {
  if (raw == "null") return {};
  auto ms = members(raw, where);
  if (!ms) return fail(ms.error());
  for (const auto& m : *ms) {
    Status st;
    if (m.key == "MemoryMB") st = getInt(m.raw, path(where, m.key), out.MemoryMB);
    if (m.key == "CPUs") st = getDouble(m.raw, path(where, m.key), out.CPUs);
    if (!st) return st;
  }
  return {};
}

// null or an array: each element through fn with its path.
template <class Fn>
Status forEach(std::string_view raw, std::string_view where, Fn fn) {
  if (raw == "null") return {};
  if (raw.empty() || raw.front() != '[') return fail(badAt(where, "not a list"));
  size_t i = 0;
  for (auto e : elements(raw)) {
    // Elements count from 0, so an error in the third drive is reported at "p.drives[2]". The
    // first element that fails ends the loop.
    if (auto st = fn(e, fmt::format("{}[{}]", where, i++)); !st) return st;
  }
  return {};
}

// null or an array of records, each read with decode; out holds them in order.
template <class T, class Decode>
Status getList(std::string_view raw, std::string_view where, std::vector<T>& out, Decode decode) {
  // Cleared before forEach tests for null, so null gives an empty list, and a repeated key
  // replaces the list and doesn't add to it.
  out.clear();
  return forEach(raw, where, [&](std::string_view e, const std::string& p) -> Status {
    auto v = decode(e, p);
    if (!v) return fail(v.error());
    out.push_back(std::move(*v));
    return {};
  });
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  // The longest value is the smallest int64_t with 20 characters, so the buffer suffices and ec
  // needs no look.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

void appendSize(std::string& out, Size s) {
  out += "{\"MemoryMB\":";
  appendInt(out, s.MemoryMB);
  out += ",\"CPUs\":";
  // Whole CPU counts are written as integers ("1", not "1.0"), as the peers write them.
  if (std::trunc(s.CPUs) == s.CPUs && std::abs(s.CPUs) < 1e15) {
    // Below 1e15 the cast can't overflow, and a double holds such integers exactly.
    appendInt(out, static_cast<int64_t>(s.CPUs));
  } else {
    char buf[32];
    // Without a format to_chars gives the shortest text that reads back as the same double, so 1.5
    // becomes "1.5", and no locale can change the dot.
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, s.CPUs);
    out.append(buf, p);
  }
  out += '}';
}

// key goes out unescaped, so it must be a literal that needs no escapes. Names that come from data
// go through appendMap, which escapes them.
void appendKey(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

template <class Map>
void appendMap(std::string& out, const Map& m,
               void (*value)(std::string&, const typename Map::mapped_type&)) {
  // The decoders take null for a map without entries, so an empty one survives the round trip.
  if (m.empty()) {
    out += "null";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    appendJSONString(out, k);
    out += ':';
    value(out, v);
  }
  out += '}';
}

void appendDrive(std::string& out, const DriveInfo& d) {
  appendKey(out += '{', "path", true);
  appendJSONString(out, d.Path);
  appendKey(out, "free_mb");
  appendInt(out, d.FreeMB);
  appendKey(out, "reserve_mb");
  appendInt(out, d.ReserveMB);
  // Left out when unknown: a missing list means "not said", while null is "none".
  if (d.HomesKnown) {
    appendKey(out, "homes_mb");
    appendMap(out, d.HomesMB, [](std::string& o, const int64_t& v) { appendInt(o, v); });
  }
  out += '}';
}

void appendRunning(std::string& out, const RunningMachine& m) {
  appendKey(out += '{', "name", true);
  appendJSONString(out, m.Name);
  appendKey(out, "since");
  appendJSONString(out, formatRFC3339(m.Since));
  out += '}';
}

template <class T>
void appendList(std::string& out, const std::vector<T>& list,
                void (*item)(std::string&, const T&)) {
  if (list.empty()) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    item(out, list[i]);
  }
  out += ']';
}

Result<DriveInfo> decodeDrive(std::string_view raw, std::string_view where) {
  DriveInfo d;
  // The presence of the homes_mb key sets this below, even when its value is null, so "known to be
  // none" stays apart from "not said".
  d.HomesKnown = false;
  auto ms = members(raw, where);
  if (!ms) return fail(ms.error());
  for (const auto& m : *ms) {
    std::string p = path(where, m.key);
    Status st;
    if (m.key == "path") st = getString(m.raw, p, d.Path);
    if (m.key == "free_mb") st = getInt(m.raw, p, d.FreeMB);
    if (m.key == "reserve_mb") st = getInt(m.raw, p, d.ReserveMB);
    if (m.key == "homes_mb") d.HomesKnown = true;
    if (m.key == "homes_mb" && m.raw != "null") {
      auto homes = members(m.raw, p);
      if (!homes) return fail(homes.error());
      for (const auto& h : *homes) {
        int64_t mb = 0;
        // The keys here are names from the data, so each one is taken. A null size counts as 0,
        // since mb starts there.
        if (auto hs = getInt(h.raw, path(p, h.key), mb); !hs) return fail(hs.error());
        d.HomesMB[h.key] = mb;
      }
    }
    if (!st) return fail(st.error());
  }
  return d;
}

Result<RunningMachine> decodeRunning(std::string_view raw, std::string_view where) {
  RunningMachine r;
  auto ms = members(raw, where);
  if (!ms) return fail(ms.error());
  for (const auto& m : *ms) {
    std::string p = path(where, m.key);
    if (m.key == "name") {
      if (auto st = getString(m.raw, p, r.Name); !st) return fail(st.error());
    }
    if (m.key == "since") {
      std::string text;
      if (auto st = getString(m.raw, p, text); !st) return fail(st.error());
      // Null isn't skipped for this field: it leaves text empty, and the empty text goes to the
      // parser like any other.
      auto t = parseRFC3339(text);
      if (!t) return fail(badAt(p, "not an RFC 3339 time"));
      r.Since = *t;
    }
  }
  return r;
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size()) {
      auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(s.substr(i, run - i));
    if (run == s.size()) break;
    i = run;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp;
      size_t n = decodeUTF8(s, i, cp);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out += '"';
}

// Empty fields and an id of 0 are left out, so a reader can't tell an empty field from a missing
// one. Params and Result go in raw and must already be valid JSON; the other texts are quoted and
// escaped here.
std::string encodeFrame(const frame& f) {
  std::string out;
  out.reserve(32 + f.Type.size() + f.Method.size() + f.Params.size() + f.Result.size() +
              f.Error.size() + f.Data.size() + f.Data.size() / 8);
  appendKey(out += '{', "t", true);
  appendJSONString(out, f.Type);
  if (f.ID != 0) {
    appendKey(out, "id");
    appendInt(out, f.ID);
  }
  if (!f.Method.empty()) {
    appendKey(out, "m");
    appendJSONString(out, f.Method);
  }
  if (!f.Params.empty()) {
    appendKey(out, "p");
    out += f.Params;
  }
  if (!f.Result.empty()) {
    appendKey(out, "r");
    out += f.Result;
  }
  if (!f.Error.empty()) {
    appendKey(out, "e");
    appendJSONString(out, f.Error);
  }
  if (!f.Data.empty()) {
    appendKey(out, "d");
    appendJSONString(out, f.Data);
  }
  out += '}';
  return out;
}

wireText encodeFrame(frame&& f) {
  // Only a value at the very end can be kept apart from the head. "e" and "d" come after "p" and
  // "r", so with either of them set the frame is encoded in one piece. Result is preferred to
  // Params because "r" follows "p"; Params is then copied into the head.
  const bool tailed = f.Error.empty() && f.Data.empty();
  heldText* last = !tailed             ? nullptr
                   : !f.Result.empty() ? &f.Result
                   : !f.Params.empty() ? &f.Params
                                       : nullptr;
  if (last == nullptr) return encodeFrame(std::as_const(f));
  const char key = last == &f.Result ? 'r' : 'p';
  // Taken out of f before the head is encoded, or the field would be written twice.
  heldText value = std::move(*last);
  *last = heldText();
  return encodeFrameAround(f, key, std::move(value));
}

wireText encodeFrameAround(const frame& f, char key, wireText value) {
  // Reopens the finished object: {"t":"x","id":7} becomes {"t":"x","id":7,"r": with the value
  // behind it, and the brace comes back at the end of value.tail. The comma is right in every
  // case, as encodeFrame always writes "t". f must not hold the field that key stands for, or the
  // key would appear twice.
  std::string head = encodeFrame(f);
  head.pop_back();  // its closing brace
  appendKey(head, key == 'r' ? "r" : "p");
  head += value.head;
  value.head = std::move(head);
  value.tail += '}';
  return value;
}

namespace {

// Copies the raw values of "p" and "r" out of text, unless owner holds text: then the larger of
// them, when it is large, takes owner's buffer.
qb::Result<frame> decodeFrameIn(std::string_view text, std::string* owner) {
  auto ms = members(text, "frame");
  if (!ms) return fail(ms.error());
  frame f;
  std::string_view params, result;
  for (const auto& m : *ms) {
    Status st;
    if (m.key == "t") st = getString(m.raw, "frame.t", f.Type);
    if (m.key == "id") st = getInt(m.raw, "frame.id", f.ID);
    if (m.key == "m") st = getString(m.raw, "frame.m", f.Method);
    // Params and result stay views for now, since whether one is copied or keeps the buffer
    // depends on the sizes of both.
    if (m.key == "p") params = m.raw;
    if (m.key == "r") result = m.raw;
    if (m.key == "e") st = getString(m.raw, "frame.e", f.Error);
    if (m.key == "d") st = getString(m.raw, "frame.d", f.Data);
    if (!st) return fail(st.error());
  }
  constexpr size_t kLarge = 64 * 1024;
  const bool paramsBig = params.size() >= result.size();
  const std::string_view big = paramsBig ? params : result;
  if (owner == nullptr || big.size() < kLarge) {
    f.Params = std::string(params);
    f.Result = std::string(result);
    return f;
  }
  (paramsBig ? f.Result : f.Params) = std::string(paramsBig ? result : params);
  // Must be worked out before owner is moved from, because text views owner's characters; the
  // smaller value has been copied out above for the same reason. In {"t":"x","p":{...}} the value
  // starts at 13, and the frame then holds the whole buffer together with that place and length.
  const size_t at = static_cast<size_t>(big.data() - text.data()), size = big.size();
  (paramsBig ? f.Params : f.Result) = heldText(std::move(*owner), at, size);
  return f;
}

}  // namespace

qb::Result<frame> decodeFrame(std::string_view text) {
  return decodeFrameIn(text, nullptr);
}

// text is given up only on success with a "p" or "r" of at least 64 KiB; on an error, or with
// smaller values, it stays as it was.
qb::Result<frame> takeFrame(std::string&& text) {
  return decodeFrameIn(text, &text);
}

namespace {

// The keys that come before "data", whose value is a chunk's text.
void appendCallParamsHead(std::string& out, const callParams& p) {
  // out must be empty on entry: a length of 1 then means that only the brace is there, and the
  // next key goes without a comma. "size" is written each time, so "max" after it needs no such
  // test.
  out += '{';
  auto text = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    appendKey(out, key, out.size() == 1);
    appendJSONString(out, v);
  };
  text("machine", p.Machine);
  text("secret", p.Secret);
  text("drive", p.Drive);
  if (p.MB != 0) {
    appendKey(out, "mb", out.size() == 1);
    appendInt(out, p.MB);
  }
  appendKey(out, "size", out.size() == 1);
  appendSize(out, p.Size);
  // Has to stay ahead of "data": callParamsID stops here and so finds the transfer of a chunk
  // without scanning the megabytes behind it.
  text("id", p.ID);
  text("parent", p.Parent);
  if (p.Max != 0) {
    appendKey(out, "max");
    appendInt(out, p.Max);
  }
}

// The keys after "data".
void appendCallParamsTail(std::string& out, const callParams& p) {
  if (p.Eof) out += ",\"eof\":true";
  out += '}';
}

}  // namespace

std::string encodeCallParams(const callParams& p) {
  std::string out;
  // Leaves room for padded base64: 10 bytes need 16 characters, and 10 / 3 * 4 + 4 = 16.
  out.reserve(256 + p.Data.size() / 3 * 4 + 4 + p.DataBase64.size());
  appendCallParamsHead(out, p);
  // Text that is already base64 wins when both forms are set. It goes out without escaping, so it
  // must hold nothing that needs any. With neither form set the key is left out.
  if (!p.DataBase64.empty()) {
    appendKey(out, "data");
    out += '"';
    out += p.DataBase64.view();
    out += '"';
  } else if (!p.Data.empty()) {
    appendKey(out, "data");
    out += '"';
    base64Append(out, p.Data);
    out += '"';
  }
  appendCallParamsTail(out, p);
  return out;
}

wireText encodeCallParamsText(callParams&& p) {
  if (p.DataBase64.empty()) return encodeCallParams(p);
  // The quotes around the held text are split between the two parts: head ends with the opening
  // one, and tail starts with the closing one and goes on with "eof" and the brace.
  // encodeFrameAround can then add to both ends without touching the text.
  std::string head, tail = "\"";
  appendCallParamsHead(head, p);
  appendKey(head, "data");
  head += '"';
  appendCallParamsTail(tail, p);
  return wireText(std::move(head), std::move(p.DataBase64), std::move(tail));
}

namespace {

// With asis, data that can be written as it stands is left where it is in json and its place
// given there.
qb::Result<callParams> decodeCallParamsIn(std::string_view json, std::string_view where,
                                          DataAs data, std::string_view* asis) {
  // Only the bytes form wants "data" decoded while members() walks the object; for the base64 form
  // the value stays raw and getBase64Text looks at it below.
  auto ms = members(json, where, data == DataAs::bytes ? "data" : "");
  if (!ms) return fail(ms.error());
  callParams p;
  for (auto& m : *ms) {
    std::string at = path(where, m.key);
    Status st;
    if (m.key == "machine") st = getString(m.raw, at, p.Machine);
    if (m.key == "secret") st = getString(m.raw, at, p.Secret);
    if (m.key == "drive") st = getString(m.raw, at, p.Drive);
    if (m.key == "mb") st = getInt(m.raw, at, p.MB);
    if (m.key == "size") st = getSize(m.raw, at, p.Size);
    if (m.key == "id") st = getString(m.raw, at, p.ID);
    if (m.key == "parent") st = getString(m.raw, at, p.Parent);
    if (m.key == "max") st = getInt(m.raw, at, p.Max);
    if (m.key == "data") {
      if (data == DataAs::base64) {
        st = getBase64Text(m.raw, at, p.DataBase64, asis);
      } else if (m.bytes) {
        p.Data = std::move(*m.bytes);
      } else {
        // Reached for null, for data with escapes and for wrong base64, all of which plainBytes
        // turns down; getBytes tells them apart and words the error.
        st = getBytes(m.raw, at, p.Data);
      }
    }
    if (m.key == "eof") st = getBool(m.raw, at, p.Eof);
    if (!st) return fail(st.error());
  }
  return p;
}

}  // namespace

qb::Result<callParams> decodeCallParams(std::string_view json, std::string_view where,
                                        DataAs data) {
  return decodeCallParamsIn(json, where, data, nullptr);
}

qb::Result<callParams> takeCallParamsBase64(heldText&& json, std::string_view where) {
  std::string_view asis;
  auto p = decodeCallParamsIn(json, where, DataAs::base64, &asis);
  // asis is a view into json's own text, so json must stay unchanged until it is narrowed. An
  // empty asis means that the data is missing, empty or encoded afresh into DataBase64, which must
  // then be kept.
  if (p && !asis.empty()) p->DataBase64 = std::move(json).narrow(asis);
  return p;
}

std::string callParamsID(std::string_view json) {
  // Stops at the id, which comes before a chunk's data; decodeCallParams checks the rest.
  auto ms = members(json, "p", {}, "id");
  std::string id;
  // Every failure gives an empty id: broken JSON ahead of the id, no id at all, or one that isn't
  // a string. Looking at the last entry is enough, because members() returns as soon as it has
  // added "id".
  if (!ms || ms->empty() || ms->back().key != "id" || !getString(ms->back().raw, "p.id", id)) {
    return {};
  }
  return id;
}

std::string encodeNodeInfo(const NodeInfo& n) {
  std::string out;
  appendKey(out += '{', "name", true);
  appendJSONString(out, n.Name);
  appendKey(out, "total");
  appendSize(out, n.Total);
  appendKey(out, "usable");
  appendSize(out, n.Usable);
  appendKey(out, "drives");
  appendList(out, n.Drives, appendDrive);
  appendKey(out, "running");
  appendList(out, n.Running, appendRunning);
  out += '}';
  return out;
}

std::string encodeStartSpec(const StartSpec& s) {
  std::string out;
  appendKey(out += '{', "machine", true);
  appendJSONString(out, s.Machine);
  appendKey(out, "description");
  appendJSONString(out, s.Description);
  appendKey(out, "secret");
  appendJSONString(out, s.Secret);
  appendKey(out, "size");
  appendSize(out, s.Size);
  appendKey(out, "drive");
  appendJSONString(out, s.Drive);
  appendKey(out, "storage_max_mb");
  appendInt(out, s.StorageMaxMB);
  appendKey(out, "env");
  // The variable names are data too and are escaped by appendMap; an empty Env goes out as null,
  // which decodeStartSpec skips.
  appendMap(out, s.Env, [](std::string& o, const std::string& v) { appendJSONString(o, v); });
  // Only when set, so that the record is the same as before for every other start.
  if (s.Fresh) {
    appendKey(out, "fresh");
    out += "true";
  }
  out += '}';
  return out;
}

qb::Result<NodeInfo> decodeNodeInfo(std::string_view json) {
  auto ms = members(json, "p");
  if (!ms) return fail(ms.error());
  NodeInfo n;
  for (const auto& m : *ms) {
    std::string at = path("p", m.key);
    // Each key matches at most one of the tests, so st holds that one's outcome and a single check
    // after them is enough. For an unknown key it stays a success.
    Status st;
    if (m.key == "name") st = getString(m.raw, at, n.Name);
    if (m.key == "total") st = getSize(m.raw, at, n.Total);
    if (m.key == "usable") st = getSize(m.raw, at, n.Usable);
    if (m.key == "drives") st = getList(m.raw, at, n.Drives, decodeDrive);
    if (m.key == "running") st = getList(m.raw, at, n.Running, decodeRunning);
    if (!st) return fail(st.error());
  }
  return n;
}

// Checks types, not ranges or names: a missing key leaves the field as StartSpec sets it up, and
// the slave's start() tests the machine name, the size and the storage limit before it hands the
// record on.
qb::Result<StartSpec> decodeStartSpec(std::string_view json) {
  auto ms = members(json, "p");
  if (!ms) return fail(ms.error());
  StartSpec s;
  for (const auto& m : *ms) {
    std::string at = path("p", m.key);
    Status st;
    if (m.key == "machine") st = getString(m.raw, at, s.Machine);
    if (m.key == "description") st = getString(m.raw, at, s.Description);
    if (m.key == "secret") st = getString(m.raw, at, s.Secret);
    if (m.key == "size") st = getSize(m.raw, at, s.Size);
    if (m.key == "drive") st = getString(m.raw, at, s.Drive);
    if (m.key == "storage_max_mb") st = getInt(m.raw, at, s.StorageMaxMB);
    if (m.key == "fresh") st = getBool(m.raw, at, s.Fresh);
    if (m.key == "env" && m.raw != "null") {
      auto env = members(m.raw, at);
      if (!env) return fail(env.error());
      for (const auto& e : *env) {
        std::string v;
        // A null value becomes an empty string, as v starts empty and getString leaves it alone;
        // the variable is still set in Env.
        if (auto es = getString(e.raw, path(at, e.key), v); !es) return fail(es.error());
        s.Env[e.key] = std::move(v);
      }
    }
    if (!st) return fail(st.error());
  }
  return s;
}

}  // namespace qb

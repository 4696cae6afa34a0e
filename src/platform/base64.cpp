// Base64 at the speed of the vector units: a home's chunks cross every cluster link as base64,
// and OpenSSL's codec (about 2.5 GB/s) was the largest single cost of a move. The AVX2 version
// is the well-known one of Muła and Lemire: a table lookup by nibble classifies and translates
// 32 characters at a time, multiply-adds pack the 6-bit values. Tails and older CPUs take the
// scalar version, which defines the behaviour.
#include "platform/base64.h"

#include <array>
#include <cstdint>
#include <cstdlib>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qb::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kBad = 0xFF;

constexpr std::array<uint8_t, 256> kValues = [] {
  std::array<uint8_t, 256> t{};
  t.fill(kBad);
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}();

uint8_t value(char c) {
  return kValues[static_cast<uint8_t>(c)];
}

void encodeScalar(const char* in, size_t n, char* out) {
  auto byte = [&](size_t i) -> uint32_t { return static_cast<uint8_t>(in[i]); };
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[v >> 12 & 63];
    *out++ = kAlphabet[v >> 6 & 63];
    *out++ = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    uint32_t v = byte(i) << 16;
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[v >> 12 & 63];
    *out++ = '=';
    *out++ = '=';
  } else if (n - i == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[v >> 12 & 63];
    *out++ = kAlphabet[v >> 6 & 63];
    *out++ = '=';
  }
}

// Decodes whole groups of four from in[0, n), n a multiple of 4, the last group perhaps padded.
ptrdiff_t decodeScalar(const char* in, size_t n, char* out) {
  if (n == 0) return 0;
  char* start = out;
  size_t last = n - 4;
  for (size_t i = 0; i < last; i += 4) {
    uint32_t a = value(in[i]), b = value(in[i + 1]), c = value(in[i + 2]), d = value(in[i + 3]);
    if ((a | b | c | d) & 0x80) return -1;
    uint32_t v = a << 18 | b << 12 | c << 6 | d;
    *out++ = static_cast<char>(v >> 16);
    *out++ = static_cast<char>(v >> 8);
    *out++ = static_cast<char>(v);
  }
  const char* q = in + last;
  size_t pad = q[3] != '=' ? 0 : q[2] != '=' ? 1 : 2;
  uint32_t a = value(q[0]), b = value(q[1]);
  uint32_t c = pad == 2 ? 0 : value(q[2]), d = pad >= 1 ? 0 : value(q[3]);
  if ((a | b | c | d) & 0x80) return -1;
  uint32_t v = a << 18 | b << 12 | c << 6 | d;
  *out++ = static_cast<char>(v >> 16);
  if (pad < 2) *out++ = static_cast<char>(v >> 8);
  if (pad < 1) *out++ = static_cast<char>(v);
  return out - start;
}

#if defined(__x86_64__)

// 6-bit values, one per byte, to the alphabet: each of the five ranges (A-Z, a-z, 0-9, +, /)
// is a fixed offset, picked by a lookup on an index computed from the value.
__attribute__((target("avx2"))) __m256i toAlphabet(__m256i v) {
  const __m256i offsets =
      _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                       -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  // 0 for A-Z, 1..12 for 0-9, + and / (one short), 0 for a-z (one short).
  __m256i index = _mm256_subs_epu8(v, _mm256_set1_epi8(51));
  // Every range past A-Z gets its one back.
  index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(v, _mm256_set1_epi8(25)));
  return _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, index));
}

__attribute__((target("avx2"))) void encodeAvx2(const char* in, size_t n, char* out) {
  // Each lane takes 12 bytes, as four 32-bit groups of (b1, b0, b2, b1), so that every 6-bit
  // field lies within one 16-bit word, ready to be moved into a byte of its own.
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0,
                                          2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  size_t i = 0;
  // Each step reads 28 bytes and uses 24.
  for (; n - i >= 28; i += 24, out += 32) {
    __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    __m256i v = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), spread);
    // First and third fields (bits 15-10 and 27-22) shifted down to bytes 0 and 2, second and
    // fourth (bits 9-4 and 21-16) up to bytes 1 and 3.
    __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0FC0FC00)),
                                    _mm256_set1_epi32(0x04000040));
    __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003F03F0)),
                                    _mm256_set1_epi32(0x01000010));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), toAlphabet(_mm256_or_si256(ac, bd)));
  }
  encodeScalar(in + i, n - i, out);
}

// As decodeScalar, n a multiple of 4.
__attribute__((target("avx2"))) ptrdiff_t decodeAvx2(const char* in, size_t n, char* out) {
  // A byte is in the alphabet when the bits its low nibble selects and those its high nibble
  // selects have none in common.
  const __m256i byLow =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i byHigh =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // The offset from a character to its value, by high nibble; '/', which shares its nibble
  // with '+', is sent to index 1.
  const __m256i shift = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  // After packing, each lane's 12 bytes are in its first three 32-bit words.
  const __m256i gather = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                          1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  char* start = out;
  size_t j = 0;
  // Each step reads 32 characters and writes 32 bytes of which 24 count; at least 44 left
  // keeps the write inside out and the padded group for the scalar tail.
  for (; n - j >= 44; j += 32, out += 24) {
    __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + j));
    __m256i high = _mm256_and_si256(_mm256_srli_epi32(s, 4), nibble);
    __m256i low = _mm256_and_si256(s, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(byLow, low), _mm256_shuffle_epi8(byHigh, high)))
      return -1;
    __m256i slash = _mm256_cmpeq_epi8(s, _mm256_set1_epi8('/'));
    __m256i v = _mm256_add_epi8(s, _mm256_shuffle_epi8(shift, _mm256_add_epi8(high, slash)));
    // Pairs of 6-bit values into 12 bits, pairs of those into 24, then the bytes in order.
    v = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    v = _mm256_madd_epi16(v, _mm256_set1_epi32(0x00011000));
    v = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, gather), join);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
  }
  ptrdiff_t tail = decodeScalar(in + j, n - j, out);
  return tail < 0 ? -1 : out - start + tail;
}

#endif

}  // namespace

bool supported(Isa isa) {
  switch (isa) {
    case Isa::scalar:
      return true;
    case Isa::avx2:
#if defined(__x86_64__)
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

Isa best() {
  static const Isa isa = getenv("QB_B64_SCALAR") ? Isa::scalar
                         : supported(Isa::avx2)  ? Isa::avx2
                                                 : Isa::scalar;
  return isa;
}

void encode(Isa isa, const char* in, size_t n, char* out) {
#if defined(__x86_64__)
  if (isa == Isa::avx2) return encodeAvx2(in, n, out);
#endif
  (void)isa;
  encodeScalar(in, n, out);
}

ptrdiff_t decode(Isa isa, const char* in, size_t n, char* out) {
  if (n % 4 != 0) return -1;
#if defined(__x86_64__)
  if (isa == Isa::avx2) return decodeAvx2(in, n, out);
#endif
  (void)isa;
  return decodeScalar(in, n, out);
}

}  // namespace qb::base64

// The base64 codec behind base64Append and base64Decode (crypto.h), with each instruction set's
// version reachable on its own so that tests and benches can hold them against each other.
#pragma once

#include <cstddef>

namespace qb::base64 {

enum class Isa { scalar, avx2 };

// The best version this CPU runs.
Isa best();
bool supported(Isa isa);

// Writes the padded encoding of in[0, n): exactly encodedSize(n) bytes.
constexpr size_t encodedSize(size_t n) {
  return (n + 2) / 3 * 4;
}
void encode(Isa isa, const char* in, size_t n, char* out);

// Decodes padded text of the standard alphabet into out, which has room for n / 4 * 3 bytes.
// Gives how many bytes it wrote, or -1 (nothing promised about out) for anything else: a
// length that is not a multiple of 4, a byte outside the alphabet, padding anywhere but in the
// last two places. Bits below the last byte are not checked, as by OpenSSL.
ptrdiff_t decode(Isa isa, const char* in, size_t n, char* out);

}  // namespace qb::base64

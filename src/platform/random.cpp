/*
 * Draws bytes from OpenSSL's generator and, for the hex form, turns each byte into two digits,
 * high half first.
 */
#include "platform/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "platform/log.h"

namespace qb {

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes returns 1 only on success, so both 0 and -1 lead to fatal.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    fatal(std::string("random source: ") + buf);
  }
  return out;
}

std::string randomHex(std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : randomBytes(n)) {
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

}  // namespace qb

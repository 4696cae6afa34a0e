/*
 * Base64 in both directions and an equality test for secrets; output strings are sized up front,
 * and decoding cuts its string to the count the decoder reports.
 */
#include "platform/crypto.h"

#include <openssl/crypto.h>

#include "platform/base64.h"
#include "platform/memory.h"

namespace qb {

void base64Append(std::string& out, std::string_view bytes) {
  size_t start = out.size();
  resizeForOverwrite(out, start + base64::encodedSize(bytes.size()));
  base64::encode(base64::best(), bytes.data(), bytes.size(), out.data() + start);
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  base64Append(out, bytes);
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  std::string out;
  resizeForOverwrite(out, text.size() / 4 * 3);
  ptrdiff_t n = base64::decode(base64::best(), text.data(), text.size(), out.data());
  if (n < 0) return fail(Error("illegal base64 data"));
  out.resize(static_cast<size_t>(n));
  return out;
}

size_t base64DecodedSize(std::string_view text) {
  if (text.size() < 4) return 0;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // Each four characters stand for three bytes, less one per "=": "QQ==" gives 4 / 4 * 3 - 2 = 1.
  return text.size() / 4 * 3 - pad;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same count from both sides, so unequal lengths must leave before it.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qb

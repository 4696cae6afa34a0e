#include "platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

namespace qb {

namespace {

// EVP_*Block take int lengths; larger inputs go in pieces of a multiple of 3 (encoding) or 4
// (decoding) bytes.
constexpr size_t kPiece = size_t{3} << 28;

// Sets s's size to n without zeroing what is new: the caller overwrites it, and a chunk of
// megabytes would be written twice.
void resizeForOverwrite(std::string& s, size_t n) {
  s.resize_and_overwrite(n, [](char*, size_t len) { return len; });
}

}  // namespace

void base64Append(std::string& out, std::string_view bytes) {
  size_t start = out.size();
  // One more byte for the terminating NUL that EVP_EncodeBlock writes.
  resizeForOverwrite(out, start + (bytes.size() + 2) / 3 * 4 + 1);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
  while (!bytes.empty()) {
    size_t n = std::min(bytes.size(), kPiece);
    int w = EVP_EncodeBlock(dst, reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(n));
    dst += w;
    bytes.remove_prefix(n);
  }
  out.resize(static_cast<size_t>(reinterpret_cast<char*>(dst) - out.data()));
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  base64Append(out, bytes);
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  auto bad = [] { return fail(Error("illegal base64 data")); };
  if (text.size() % 4 != 0) return bad();
  // Padding only at the very end.
  if (auto eq = text.find('='); eq != std::string_view::npos) {
    if (eq + 2 < text.size() || text.find_first_not_of('=', eq) != std::string_view::npos) {
      return bad();
    }
  }
  std::string out;
  resizeForOverwrite(out, text.size() / 4 * 3 + 1);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  size_t total = 0;
  while (!text.empty()) {
    size_t n = std::min(text.size(), kPiece / 3 * 4);
    std::string_view piece = text.substr(0, n);
    // EVP_DecodeBlock skips surrounding white space, which the standard encoding has none of.
    if (piece.front() <= ' ' || piece.back() <= ' ') return bad();
    size_t pad = 0;
    if (n == text.size()) {
      if (piece.back() == '=') ++pad;
      if (piece.size() >= 2 && piece[piece.size() - 2] == '=') ++pad;
    }
    int w = EVP_DecodeBlock(dst + total, reinterpret_cast<const unsigned char*>(piece.data()),
                            static_cast<int>(n));
    if (w < 0) return bad();
    total += static_cast<size_t>(w) - pad;
    text.remove_prefix(n);
  }
  out.resize(total);
  return out;
}

size_t base64DecodedSize(std::string_view text) {
  if (text.size() < 4) return 0;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return text.size() / 4 * 3 - pad;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qb

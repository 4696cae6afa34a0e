#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "platform/crypto.h"

namespace qb {
namespace {

using base64::Isa;

std::vector<Isa> isas() {
  std::vector<Isa> out;
  for (Isa isa : {Isa::scalar, Isa::avx2}) {
    if (base64::supported(isa)) out.push_back(isa);
  }
  return out;
}

const char* name(Isa isa) {
  return isa == Isa::avx2 ? "avx2" : "scalar";
}

std::string randomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string opensslEncode(std::string_view bytes) {
  std::string out(bytes.size() / 3 * 4 + 5, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// OpenSSL's decoder held to the padded standard alphabet: no white space (which it skips at
// either end), padding only at the end.
std::optional<std::string> opensslDecode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  if (auto eq = text.find('='); eq != std::string_view::npos) {
    if (eq + 2 < text.size() || text.find_first_not_of('=', eq) != std::string_view::npos) {
      return std::nullopt;
    }
  }
  auto edge = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  if (edge(text.front()) || edge(text.back())) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::optional<std::string> decodeWith(Isa isa, std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  ptrdiff_t n = base64::decode(isa, text.data(), text.size(), out.data());
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string encodeWith(Isa isa, std::string_view bytes) {
  std::string out(base64::encodedSize(bytes.size()), '\0');
  base64::encode(isa, bytes.data(), bytes.size(), out.data());
  return out;
}

// Lengths around every block size of every version, and a few of a chunk's size.
std::vector<size_t> lengths() {
  std::vector<size_t> out;
  for (size_t n = 0; n <= 200; ++n) out.push_back(n);
  for (size_t n : {1000, 4095, 4096, 4097, 65536 + 1, (1 << 20) + 2}) out.push_back(n);
  return out;
}

TEST(Base64, EveryVersionEncodesAndDecodesAsOpenSSL) {
  std::mt19937 rng(7);
  for (size_t n : lengths()) {
    std::string bytes = randomBytes(rng, n);
    std::string want = opensslEncode(bytes);
    for (Isa isa : isas()) {
      std::string text = encodeWith(isa, bytes);
      ASSERT_EQ(text, want) << name(isa) << " length " << n;
      ASSERT_EQ(decodeWith(isa, text), bytes) << name(isa) << " length " << n;
    }
    // The public entry points, whichever version they picked.
    std::string appended = "head:";
    base64Append(appended, bytes);
    ASSERT_EQ(appended, "head:" + want);
    auto back = base64Decode(want);
    ASSERT_TRUE(back) << n;
    ASSERT_EQ(*back, bytes);
    ASSERT_EQ(base64DecodedSize(want), n);
  }
}

// Every byte value at every place of texts long enough for the vector loop, padded each way:
// each version accepts exactly what OpenSSL (held to the standard alphabet) accepts, and gives
// the same bytes.
TEST(Base64, EveryVersionRejectsWhatOpenSSLRejects) {
  std::mt19937 rng(11);
  for (size_t n : {96, 97, 98, 3, 4, 0}) {
    const std::string good = opensslEncode(randomBytes(rng, n));
    for (size_t at = 0; at < good.size(); ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string text = good;
        text[at] = static_cast<char>(b);
        auto want = opensslDecode(text);
        for (Isa isa : isas()) {
          ASSERT_EQ(decodeWith(isa, text), want)
              << name(isa) << " length " << n << " byte " << b << " at " << at;
        }
      }
    }
  }
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::string()},
      {"QQ==", std::string("A")},
      // Bits below the last byte are not checked, as by OpenSSL.
      {"QR==", std::string("A")},
      {"QUI=", std::string("AB")},
      {"QUJD", std::string("ABC")},
      {"QQ", std::nullopt},
      {"QUJDR", std::nullopt},
      {"Q===", std::nullopt},
      {"====", std::nullopt},
      {"QQ=A", std::nullopt},
      {"QQ==QUJD", std::nullopt},
      {" QQ=", std::nullopt},
      {"QUJD\n", std::nullopt},
      {"QU-D", std::nullopt},
      {"QU_D", std::nullopt},
  };
  for (const auto& c : cases) {
    for (Isa isa : isas()) EXPECT_EQ(decodeWith(isa, c.text), c.want) << name(isa) << c.text;
    EXPECT_EQ(opensslDecode(c.text), c.want) << c.text;
  }
  // A padded group or a stray byte deep inside text the vector loop reads.
  std::string longText = opensslEncode(randomBytes(rng, 300));
  for (const char* bad : {"QQ==", "\0\0\0\0", "\x80QUJ"}) {
    std::string text = longText;
    text.replace(100, 4, bad, 4);
    for (Isa isa : isas()) EXPECT_EQ(decodeWith(isa, text), std::nullopt) << name(isa);
    EXPECT_FALSE(base64Decode(text));
  }
}

}  // namespace
}  // namespace qb

// The base64 codec's throughput on a chunk of a home transfer (4 MiB), by version, against
// OpenSSL's, in GB/s of bytes (encoding) or of text (decoding).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "platform/base64.h"

namespace qb {
namespace {

// Measures encoding and decoding of one fixed pseudo-random buffer, through chosen code paths of
// the codec and through OpenSSL's block functions. Each benchmark prepares its input and output
// before the loop, so only the conversion is timed, and the decoders all start from text made by
// the scalar encoder.
constexpr size_t kChunk = 4 << 20;

std::string chunk() {
  // The fixed seed gives every benchmark the same bytes, which keeps their results comparable.
  std::mt19937 rng(1);
  std::string s(kChunk, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

void encode(benchmark::State& state, base64::Isa isa) {
  // Checked before the first call, since running instructions the CPU lacks would kill the
  // process.
  if (!base64::supported(isa)) return state.SkipWithError("not on this CPU");
  std::string in = chunk(), out(base64::encodedSize(in.size()), '\0');
  for (auto _ : state) {
    base64::encode(isa, in.data(), in.size(), out.data());
    // Keeps the compiler from dropping work whose result is never read.
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void decode(benchmark::State& state, base64::Isa isa) {
  if (!base64::supported(isa)) return state.SkipWithError("not on this CPU");
  std::string bytes = chunk(), text(base64::encodedSize(bytes.size()), '\0');
  base64::encode(base64::Isa::scalar, bytes.data(), bytes.size(), text.data());
  std::string out(text.size() / 4 * 3, '\0');
  for (auto _ : state) {
    if (base64::decode(isa, text.data(), text.size(), out.data()) < 0) state.SkipWithError("bad");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void opensslEncode(benchmark::State& state) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 4194304 bytes become
  // 5592408 characters plus one.
  std::string in = chunk(), out(base64::encodedSize(in.size()) + 1, '\0');
  for (auto _ : state) {
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                    reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void opensslDecode(benchmark::State& state) {
  std::string bytes = chunk(), text(base64::encodedSize(bytes.size()), '\0');
  base64::encode(base64::Isa::scalar, bytes.data(), bytes.size(), text.data());
  // EVP_DecodeBlock writes three bytes for every four characters and turns padding into zero
  // bytes, so 5592408 characters need 4194306 bytes, two more than were encoded.
  std::string out(text.size() / 4 * 3, '\0');
  for (auto _ : state) {
    EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                    reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(encode, avx2, base64::Isa::avx2);
BENCHMARK_CAPTURE(encode, scalar, base64::Isa::scalar);
BENCHMARK(opensslEncode);
BENCHMARK_CAPTURE(decode, avx2, base64::Isa::avx2);
BENCHMARK_CAPTURE(decode, scalar, base64::Isa::scalar);
BENCHMARK(opensslDecode);

}  // namespace
}  // namespace qb

BENCHMARK_MAIN();

// One fuzz target per boundary where outside input comes in. A target file defines its entry
// with QB_FUZZ_TARGET(name) { ... data, size ... }: built by scripts/fuzz.sh (QB_LIBFUZZER) it
// is libFuzzer's entry point; in the normal build it joins the table that qb_fuzz_replay feeds
// every file of fuzz/corpus/<name>/ through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qb::fuzz {

using TargetFn = void (*)(const uint8_t* data, size_t size);

struct Registrar {
  Registrar(const char* name, TargetFn fn);
};

// The input as text.
inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input as messages, one per line; a line "===" ends a batch (the messages a peer sends
// before its next turn).
std::vector<std::vector<std::string>> batches(std::string_view input);

// Log lines are dropped: a fuzzer writes millions of them.
void quietLogs();

}  // namespace qb::fuzz

#define QB_FUZZ_CAT2(a, b) a##b
#define QB_FUZZ_CAT(a, b) QB_FUZZ_CAT2(a, b)

#ifdef QB_LIBFUZZER
#define QB_FUZZ_TARGET(name)                                                \
  static void qbFuzz_##name(const uint8_t* data, size_t size);              \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
    static const bool quiet = (::qb::fuzz::quietLogs(), true);              \
    (void)quiet;                                                            \
    qbFuzz_##name(data, size);                                              \
    return 0;                                                               \
  }                                                                         \
  static void qbFuzz_##name(const uint8_t* data, size_t size)
#else
#define QB_FUZZ_TARGET(name)                                                  \
  static void qbFuzz_##name(const uint8_t* data, size_t size);                \
  static const ::qb::fuzz::Registrar qbFuzzReg_##name(#name, &qbFuzz_##name); \
  static void qbFuzz_##name(const uint8_t* data, size_t size)
#endif

namespace qb::fuzz {

// A folder of this process's own for files a target must read from disk (in /dev/shm when
// there is one, so that saving costs no disk I/O); removed at exit.
const std::string& scratchDir();
// Writes the input to scratchDir()/name and returns its path.
std::string scratchFile(const std::string& name, std::string_view content);

}  // namespace qb::fuzz

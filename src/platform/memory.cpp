#include "platform/memory.h"

#include <malloc.h>

namespace qb {

void keepLargeBuffers() {
  // Fixed values also stop glibc from moving these thresholds by itself.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_ARENA_MAX, 1);
}

void resizeForOverwrite(std::string& s, size_t n) {
  s.resize_and_overwrite(n, [n](char*, size_t) { return n; });
}

}  // namespace qb

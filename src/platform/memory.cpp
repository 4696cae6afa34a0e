#include "platform/memory.h"

#include <malloc.h>

namespace qb {

void keepLargeBuffers() {
  // Fixed values also stop glibc from moving these thresholds by itself.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_ARENA_MAX, 1);
}

}  // namespace qb

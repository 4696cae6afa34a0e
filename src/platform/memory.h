// How this process's heap gives memory back to the system, and strings grown without zeroing.
#pragma once

#include <cstddef>
#include <string>

namespace qb {

// Keeps freed buffers of up to 32 MiB in the heap, and up to 64 MiB free at a heap's top, instead
// of handing their pages back at once. A home transfer allocates and frees buffers of a few
// megabytes many times a second; each page handed back is faulted in again on the next chunk,
// which in a virtual machine costs more than the copy into it. What is kept is bounded by what
// was in use at once. All threads share one heap: chunks are allocated on worker and network
// threads, and a thread's own heap is handed back whole once its last chunk is freed (measured:
// a move's importer used 15% less CPU per GiB). Call before any thread starts.
void keepLargeBuffers();

// Sets s's size to n without zeroing what is new, for a caller that overwrites it: a chunk of
// megabytes would be written twice. (GCC 12's resize_and_overwrite hands its callback the new
// capacity, not n, when it reallocates; the size must come from n.)
void resizeForOverwrite(std::string& s, size_t n);

}  // namespace qb

/*
 * Sets glibc malloc thresholds so large chunk buffers are reused from the heap.
 */
#include "core/memory.hpp"

#include <malloc.h>

namespace mk::memory {

void keep_large_buffers() {
  // Setting a threshold explicitly also stops glibc from adjusting it dynamically.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace mk::memory

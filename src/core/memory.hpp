// core/memory.hpp: how the process's allocator treats big buffers.
//
// The upload reads, frames and sends one 1 MiB chunk after another. By default every such buffer
// is a fresh mapping that the kernel fills page by page and takes back on free: 256 page faults
// per MiB, each costly on a virtual machine, and they cost more than the sending itself. Kept on
// the heap instead, a freed chunk's memory serves the next one. The memory kept is the largest
// amount in use at once, a few MiB.
#pragma once

namespace mk::memory {

// Buffers up to 8 MiB come from the heap, and the heap keeps up to 64 MiB of freed memory.
// Call once at start-up, before threads start.
void keep_large_buffers();

}  // namespace mk::memory

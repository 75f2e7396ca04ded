#pragma once
// How the process keeps its memory (set once at start, on the main thread).
#include <cstddef>
#include <thread>

namespace tessary::runtime {

// Keeps freed memory for reuse instead of giving it back at once, and takes `warm_bytes` of the
// calling thread's heap to be faulted in by the returned thread, which then frees them for the
// heap's later allocations. The first large command on the main thread then finds its memory
// in place instead of paying a fault for every page it touches (micro-seconds each on a
// virtual machine). An empty thread when there is nothing to warm.
[[nodiscard]] std::thread prepare_process_memory(std::size_t warm_bytes);

// Faults in the whole pages of [data, data + size) with one request, for a large buffer that is
// about to be filled: on a virtual machine that is several times cheaper than a fault per page.
// Nothing happens where the kernel cannot do it; the pages then fault in as they are written.
void populate_for_writing(void* data, std::size_t size);

// The size from which a buffer about to be filled is worth that request.
inline constexpr std::size_t kPopulateFrom = 256 << 10;

}  // namespace tessary::runtime

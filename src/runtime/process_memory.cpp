#include "runtime/process_memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace tessary::runtime {

void populate_for_writing(void* data, std::size_t size) {
  const std::uintptr_t page = 4096;
  const auto first = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  // A large buffer often reuses memory a freed one left in place: asking for pages that are all
  // there already walks them for nothing (about as long as filling them), while the residency
  // check costs a few micro-seconds. So only the stretch from the first to the last missing page
  // of each part is asked for.
  constexpr std::size_t kPagesPerCheck = 512;
  unsigned char resident[kPagesPerCheck];
  for (auto at = first; at < last;) {
    const std::size_t pages = std::min<std::size_t>(kPagesPerCheck, (last - at) / page);
    auto* part = reinterpret_cast<void*>(at);
    if (::mincore(part, pages * page, resident) != 0) {
      (void)::madvise(part, pages * page, MADV_POPULATE_WRITE);
    } else {
      std::size_t lo = 0;
      while (lo < pages && (resident[lo] & 1)) ++lo;
      if (lo < pages) {
        std::size_t hi = pages;
        while (resident[hi - 1] & 1) --hi;
        (void)::madvise(reinterpret_cast<void*>(at + lo * page), (hi - lo) * page, MADV_POPULATE_WRITE);
      }
    }
    at += pages * page;
  }
}

std::thread prepare_process_memory(std::size_t warm_bytes) {
  // Every read builds, sends and drops buffers of up to a few MiB (rows, the reply, copies of
  // them). glibc gives freed memory at the top of a heap back to the system and serves large
  // blocks from fresh mappings, so each read would fault its buffers in again, page by page.
  // Freed memory is kept for reuse instead, up to a bound.
  constexpr std::size_t kMapThreshold = 16 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, 32 << 20);
  if (warm_bytes == 0 || warm_bytes >= kMapThreshold) return {};
  // Below the mapping threshold the block comes from this thread's heap: freed, it stays there
  // as free memory that this thread's later allocations reuse. Another thread may fault it in
  // and free it (free gives a block back to the heap it came from).
  auto* block = static_cast<unsigned char*>(std::malloc(warm_bytes));
  if (!block) return {};
  try {
    return std::thread([block, warm_bytes] {
      // The first write to each page costs again on some virtual machines, even after the
      // pages were asked for, so every page is written too (an older kernel without the
      // request just faults them here).
      populate_for_writing(block, warm_bytes);
      for (std::size_t i = 0; i < warm_bytes; i += 4096) {
        static_cast<volatile unsigned char*>(block)[i] = 0;
      }
      std::free(block);
    });
  } catch (...) {
    std::free(block);
    return {};
  }
}

}  // namespace tessary::runtime

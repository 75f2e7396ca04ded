#include "sql/node_memory.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TESSARY_NODES_CLOSE(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define TESSARY_NODES_OPEN(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define TESSARY_NODES_CLOSE(p, n) ((void)(p), (void)(n))
#define TESSARY_NODES_OPEN(p, n) ((void)(p), (void)(n))
#endif

namespace tessary::sql {

namespace {

// Every node lies in a block aligned to 64 KiB, so the block's header is found by masking the
// node's address. A request larger than a quarter of a block (a long list) is passed to the
// general allocator, and so is its release: the size tells which.
constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kHeader = 64;
constexpr std::size_t kLargest = kBlock / 4;
constexpr std::size_t kSpares = 32;  // 2 MiB kept per thread for its next parse
// Nodes of the block being carved that are released again (a list's storage left behind as it
// grows, a node replaced) are taken again first, by size, up to this size.
constexpr std::size_t kReusedUpTo = 1024;
constexpr std::size_t kSizes = kReusedUpTo / 16;

// `live` counts the nodes of the block still in use. While its thread still carves from it the
// count carries a large bias, so that it cannot reach zero; the thread removes the bias less the
// number of nodes it carved when it moves on to another block.
constexpr std::int64_t kBias = std::int64_t{1} << 40;

struct alignas(kHeader) BlockHeader {
  std::atomic<std::int64_t> live;
};

// Plain data, so that it stays usable while the thread ends (see Reaper).
struct ThreadBlocks {
  char* next = nullptr;
  char* end = nullptr;
  BlockHeader* current = nullptr;
  std::int64_t carved = 0;
  // Released nodes of `current`, by size in steps of 16 bytes; each holds the next one.
  void* reusable[kSizes + 1] = {};
  std::int64_t reusable_count = 0;
  BlockHeader* spare[kSpares] = {};
  std::size_t spares = 0;
  // Releases are counted here and passed on to their block in one step when a node of another
  // block is released: a tree is let go in about the order it was built, block by block.
  BlockHeader* pending_block = nullptr;
  std::int64_t pending = 0;
  bool registered = false;
  bool ended = false;
};

thread_local ThreadBlocks blocks;

// Nodes are carved in steps of 16 bytes, at least one.
std::size_t rounded(std::size_t bytes) { return bytes == 0 ? 16 : (bytes + 15) & ~std::size_t{15}; }

BlockHeader* new_block(std::int64_t live) {
  void* raw = std::aligned_alloc(kBlock, kBlock);
  if (!raw) throw std::bad_alloc();
  auto* h = new (raw) BlockHeader{live};
  TESSARY_NODES_CLOSE(reinterpret_cast<char*>(h) + kHeader, kBlock - kHeader);
  return h;
}

// A block none of whose nodes is in use: kept for the thread's next parse, or freed.
void release_block(BlockHeader* h) noexcept {
  ThreadBlocks& t = blocks;
  if (!t.ended && t.spares < kSpares) {
    t.spare[t.spares++] = h;
    return;
  }
  TESSARY_NODES_OPEN(h, kBlock);
  std::free(h);
}

void leave_current(ThreadBlocks& t) noexcept {
  if (!t.current) return;
  // The reusable nodes count as released now.
  const std::int64_t drop = kBias - t.carved + t.reusable_count;
  for (void*& r : t.reusable) r = nullptr;
  t.reusable_count = 0;
  if (t.current->live.fetch_sub(drop, std::memory_order_acq_rel) == drop) release_block(t.current);
  t.current = nullptr;
  t.next = t.end = nullptr;
  t.carved = 0;
}

void pass_on_pending(ThreadBlocks& t) noexcept {
  BlockHeader* h = std::exchange(t.pending_block, nullptr);
  if (!h) return;
  const std::int64_t n = std::exchange(t.pending, 0);
  if (h->live.fetch_sub(n, std::memory_order_acq_rel) == n) release_block(h);
}

// Gives the thread's blocks and its count of releases up when it ends; nodes still in use keep
// their blocks until they go.
struct Reaper {
  ~Reaper() {
    ThreadBlocks& t = blocks;
    pass_on_pending(t);
    t.ended = true;
    leave_current(t);
    for (std::size_t i = 0; i < t.spares; ++i) {
      TESSARY_NODES_OPEN(t.spare[i], kBlock);
      std::free(t.spare[i]);
    }
    t.spares = 0;
  }
};
thread_local Reaper reaper;

void register_reaper(ThreadBlocks& t) {
  if (t.registered) return;
  t.registered = true;
  [[maybe_unused]] Reaper* r = &reaper;  // its first use registers its end-of-thread run
}

[[gnu::noinline]] void* carve_from_new_block(std::size_t bytes) {
  ThreadBlocks& t = blocks;
  if (t.ended) {  // a node made while the thread ends gets a block of its own
    char* p = reinterpret_cast<char*>(new_block(1)) + kHeader;
    TESSARY_NODES_OPEN(p, bytes);
    return p;
  }
  register_reaper(t);
  leave_current(t);
  BlockHeader* h;
  if (t.spares > 0) {
    h = t.spare[--t.spares];
    h->live.store(kBias, std::memory_order_relaxed);
  } else {
    h = new_block(kBias);
  }
  t.current = h;
  t.next = reinterpret_cast<char*>(h) + kHeader + bytes;
  t.end = reinterpret_cast<char*>(h) + kBlock;
  t.carved = 1;
  char* p = reinterpret_cast<char*>(h) + kHeader;
  TESSARY_NODES_OPEN(p, bytes);
  return p;
}

}  // namespace

void* node_allocate(std::size_t bytes) {
  bytes = rounded(bytes);
  if (bytes > kLargest) {
    void* p = std::malloc(bytes);
    if (!p) throw std::bad_alloc();
    return p;
  }
  ThreadBlocks& t = blocks;
  if (bytes <= kReusedUpTo) {
    if (void*& head = t.reusable[bytes / 16]) {
      void* p = head;
      TESSARY_NODES_OPEN(p, bytes);
      head = *static_cast<void**>(p);
      --t.reusable_count;
      return p;
    }
  }
  if (bytes <= static_cast<std::size_t>(t.end - t.next)) {
    char* p = t.next;
    t.next += bytes;
    ++t.carved;
    TESSARY_NODES_OPEN(p, bytes);
    return p;
  }
  return carve_from_new_block(bytes);
}

void node_release(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  bytes = rounded(bytes);
  if (bytes > kLargest) {
    std::free(p);
    return;
  }
  auto* h = reinterpret_cast<BlockHeader*>(reinterpret_cast<std::uintptr_t>(p) & ~(kBlock - 1));
  ThreadBlocks& t = blocks;
  if (h == t.current && bytes <= kReusedUpTo) {
    void*& head = t.reusable[bytes / 16];
    *static_cast<void**>(p) = head;
    head = p;
    ++t.reusable_count;
    TESSARY_NODES_CLOSE(p, bytes);
    return;
  }
  TESSARY_NODES_CLOSE(p, bytes);
  if (h == t.pending_block) {
    ++t.pending;
    return;
  }
  if (t.ended) {
    if (h->live.fetch_sub(1, std::memory_order_acq_rel) == 1) release_block(h);
    return;
  }
  register_reaper(t);
  pass_on_pending(t);
  t.pending_block = h;
  t.pending = 1;
}

}  // namespace tessary::sql

#include "sql/node_memory.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace tessary::sql::node_memory {

namespace {
// The block's header takes a cache line of its own, so that its count is not shared with nodes.
constexpr std::size_t kHeader = 64;
}  // namespace

struct alignas(kHeader) BlockHeader {
  std::atomic<std::int64_t> live;
};

constinit thread_local ThreadBlocks blocks;

namespace {

// `live` counts the nodes of the block still in use. While its thread still carves from it the
// count carries a large bias, so that it cannot reach zero; the thread removes the bias less the
// number of nodes it carved when it moves on to another block.
constexpr std::int64_t kBias = std::int64_t{1} << 40;

BlockHeader* new_block(std::int64_t live) {
  void* raw = std::aligned_alloc(kBlock, kBlock);
  if (!raw) throw std::bad_alloc();
  auto* h = new (raw) BlockHeader{live};
  mark_released(reinterpret_cast<char*>(h) + kHeader, kBlock - kHeader);
  return h;
}

// A block none of whose nodes is in use: kept for the thread's next parse, or freed.
void release_block(BlockHeader* h) noexcept {
  ThreadBlocks& t = blocks;
  if (!t.ended && t.spares < kSpares) {
    t.spare[t.spares++] = h;
    return;
  }
  mark_in_use(h, kBlock);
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
      mark_in_use(t.spare[i], kBlock);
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
    mark_in_use(p, bytes);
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
  mark_in_use(p, bytes);
  return p;
}

}  // namespace

void* allocate_elsewhere(std::size_t bytes) {
  if (bytes > kLargest) {
    void* p = std::malloc(bytes);
    if (!p) throw std::bad_alloc();
    return p;
  }
  if (bytes > kReusedUpTo) {
    if (void* p = carve(blocks, bytes)) return p;
  }
  return carve_from_new_block(bytes);
}

void release_elsewhere(void* p, std::size_t bytes) noexcept {
  if (bytes > kLargest) {
    std::free(p);
    return;
  }
  BlockHeader* h = block_of(p);
  ThreadBlocks& t = blocks;
  if (bytes > kReusedUpTo && count_release(t, h, p, bytes)) return;
  mark_released(p, bytes);
  if (t.ended) {
    if (h->live.fetch_sub(1, std::memory_order_acq_rel) == 1) release_block(h);
    return;
  }
  register_reaper(t);
  pass_on_pending(t);
  t.pending_block = h;
  t.pending = 1;
}

}  // namespace tessary::sql::node_memory

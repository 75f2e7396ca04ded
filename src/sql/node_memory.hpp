#pragma once
// Memory for syntax-tree nodes. A parse builds thousands of small nodes and lists that live and
// die together, so they are carved in order out of 64 KiB blocks owned by the building thread
// instead of taken one by one from the general allocator: taking one is a pointer bump, giving
// one back is a count, and nodes built together sit together. A block is released (kept for the
// thread's next parse, a few per thread) once every node carved from it is gone, whichever
// thread lets the last one go; a node that outlives its parse keeps only its own block.
//
// Under the address sanitizer a node's bytes are open only while it is in use, so that a node
// used after it is gone is still reported.
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace tessary::sql {

namespace node_memory {

// Every node lies in a block aligned to 64 KiB, so the block's header is found by masking the
// node's address. A request larger than a quarter of a block (a long list) is passed to the
// general allocator, and so is its release: the size tells which.
inline constexpr std::size_t kBlock = 64 * 1024;
inline constexpr std::size_t kLargest = kBlock / 4;
inline constexpr std::size_t kSpares = 32;  // 2 MiB kept per thread for its next parse
// Nodes of the block being carved that are released again (a list's storage left behind as it
// grows, a node replaced) are taken again first, by size, up to this size.
inline constexpr std::size_t kReusedUpTo = 1024;
inline constexpr std::size_t kSizes = kReusedUpTo / 16;

struct BlockHeader;

// Plain data, so that it stays usable while the thread ends.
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

extern constinit thread_local ThreadBlocks blocks;

// Nodes are carved in steps of 16 bytes, at least one.
constexpr std::size_t rounded(std::size_t bytes) {
  return bytes == 0 ? 16 : (bytes + 15) & ~std::size_t{15};
}

// The sanitizer's view of a node's bytes (see the top of this file).
#if defined(__SANITIZE_ADDRESS__)
inline void mark_in_use(void* p, std::size_t n) { __asan_unpoison_memory_region(p, n); }
inline void mark_released(void* p, std::size_t n) { __asan_poison_memory_region(p, n); }
#else
inline void mark_in_use(void*, std::size_t) {}
inline void mark_released(void*, std::size_t) {}
#endif

// Carves `bytes` from the thread's current block; null when they do not fit.
inline void* carve(ThreadBlocks& t, std::size_t bytes) {
  if (bytes > static_cast<std::size_t>(t.end - t.next)) return nullptr;
  char* p = t.next;
  t.next += bytes;
  ++t.carved;
  mark_in_use(p, bytes);
  return p;
}

inline BlockHeader* block_of(void* p) {
  return reinterpret_cast<BlockHeader*>(reinterpret_cast<std::uintptr_t>(p) & ~(kBlock - 1));
}

// Counts a release in the block whose releases are being counted; false for another block.
inline bool count_release(ThreadBlocks& t, BlockHeader* h, void* p, std::size_t bytes) {
  if (h != t.pending_block) return false;
  mark_released(p, bytes);
  ++t.pending;
  return true;
}

// What the inline parts below leave (`bytes` rounded).
void* allocate_elsewhere(std::size_t bytes);
void release_elsewhere(void* p, std::size_t bytes) noexcept;

}  // namespace node_memory

// The common cases are inline, as a parse takes and gives back small nodes thousands of times: a
// node taken again or carved from the current block, a node of the current block or of the
// block whose releases are being counted given back.
inline void* node_allocate(std::size_t bytes) {
  using namespace node_memory;
  bytes = rounded(bytes);
  if (bytes <= kReusedUpTo) {
    ThreadBlocks& t = blocks;
    if (void*& head = t.reusable[bytes / 16]) {
      void* p = head;
      mark_in_use(p, bytes);
      head = *static_cast<void**>(p);
      --t.reusable_count;
      return p;
    }
    if (void* p = carve(t, bytes)) return p;
  }
  return allocate_elsewhere(bytes);
}

// `bytes` is what was asked of node_allocate for `p`.
inline void node_release(void* p, std::size_t bytes) noexcept {
  using namespace node_memory;
  if (!p) return;
  bytes = rounded(bytes);
  if (bytes <= kReusedUpTo) {
    BlockHeader* h = block_of(p);
    ThreadBlocks& t = blocks;
    if (h == t.current) {
      void*& head = t.reusable[bytes / 16];
      *static_cast<void**>(p) = head;
      head = p;
      ++t.reusable_count;
      mark_released(p, bytes);
      return;
    }
    if (count_release(t, h, p, bytes)) return;
  }
  release_elsewhere(p, bytes);
}

// The allocator of the tree's lists. Stateless: any two compare equal, so lists move and swap
// their storage freely.
template <class T>
struct NodeAllocator {
  using value_type = T;
  NodeAllocator() noexcept = default;
  template <class U>
  NodeAllocator(const NodeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(node_allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { node_release(p, n * sizeof(T)); }
  // A node added empty is built by its default constructor alone: every member of a node has its
  // own initial value, so the zeroing that value-initialization does first is only work.
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    if constexpr (sizeof...(A) == 0 && std::is_class_v<U>) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
  }
  template <class U>
  bool operator==(const NodeAllocator<U>&) const noexcept {
    return true;
  }
};

// A list of tree nodes.
template <class T>
using NodeList = std::vector<T, NodeAllocator<T>>;

}  // namespace tessary::sql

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
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessary::sql {

void* node_allocate(std::size_t bytes);
// `bytes` is what was asked of node_allocate for `p`.
void node_release(void* p, std::size_t bytes) noexcept;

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

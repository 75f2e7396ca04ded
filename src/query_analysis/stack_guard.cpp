#include "query_analysis/stack_guard.hpp"

#include <pthread.h>

#include <cstdint>
#include <limits>
#include <new>

namespace tessary::query_analysis {
namespace {

struct StackBounds {
  bool known = false;
  std::uintptr_t low = 0;
};

// Found once per thread: for the main thread the C library reads the process's memory map.
thread_local StackBounds tl_bounds;

}  // namespace

std::size_t stack_remaining() {
  if (!tl_bounds.known) {
    tl_bounds.known = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        tl_bounds.low = reinterpret_cast<std::uintptr_t>(addr);
      }
      pthread_attr_destroy(&attr);
    }
  }
  // The frame address, not a local's: sanitizers may keep locals on a separate fake stack.
  auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (tl_bounds.low == 0 || here <= tl_bounds.low) return std::numeric_limits<std::size_t>::max();
  return here - tl_bounds.low;
}

void run_on_fresh_stack(void (*body)(void*), void* context) {
  struct Call {
    void (*body)(void*);
    void* context;
  } call{body, context};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kFreshStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* c = static_cast<Call*>(p);
        c->body(c->context);
        return nullptr;
      },
      &call);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::bad_alloc();
  pthread_join(thread, nullptr);
}

}  // namespace tessary::query_analysis

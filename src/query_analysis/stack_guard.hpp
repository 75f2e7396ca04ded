#pragma once
// Parsing and walking a syntax tree recurse as deep as the parser's nesting limit allows. A
// caller on a thread with little stack left (a small worker or coroutine stack) gets the work
// done on a fresh thread with a full-size stack instead of a crash (internal to the module).
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>

namespace tessary::query_analysis {

// Stack that one parse and walk at the parser's nesting limit may need, sanitizer builds
// included.
inline constexpr std::size_t kStackNeeded = 2u << 20;
inline constexpr std::size_t kFreshStack = 8u << 20;

// Bytes of stack left below the caller's frame; a very large value when unknown.
std::size_t stack_remaining();

// Runs `body(context)` on a new thread with a stack of `kFreshStack` bytes and waits for it.
void run_on_fresh_stack(void (*body)(void*), void* context);

template <class F>
auto on_enough_stack(F&& f) -> decltype(f()) {
  if (stack_remaining() >= kStackNeeded) return f();
  using R = decltype(f());
  struct Frame {
    F* f;
    std::optional<R> result;
    std::exception_ptr error;
  } frame{&f, std::nullopt, nullptr};
  run_on_fresh_stack(
      [](void* p) {
        auto* fr = static_cast<Frame*>(p);
        try {
          fr->result.emplace((*fr->f)());
        } catch (...) {
          fr->error = std::current_exception();
        }
      },
      &frame);
  if (frame.error) std::rethrow_exception(frame.error);
  return std::move(*frame.result);
}

}  // namespace tessary::query_analysis

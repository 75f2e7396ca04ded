// Counting semaphore with RAII permits that may be released from any thread. try_acquire never
// waits; acquire waits (optionally until a deadline).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/clock.hpp"

namespace tessary::runtime {

// Declares a semaphore and its movable permit, which meet in a State held by shared_ptr. The
// semaphore lowers the count there and a permit's destructor raises it, so a permit may outlive
// its semaphore.
class Semaphore;

class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  // The move empties the source, so one count is returned once.
  SemaphorePermit(SemaphorePermit&& o) noexcept : sem_(std::move(o.sem_)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }
  void release();
  // False for a default-made, moved-from or released permit.
  explicit operator bool() const { return static_cast<bool>(sem_); }

 private:
  friend class Semaphore;
  struct State;
  explicit SemaphorePermit(std::shared_ptr<State> s) : sem_(std::move(s)) {}
  std::shared_ptr<State> sem_;
};

class Semaphore {
 public:
  explicit Semaphore(size_t permits);

  std::optional<SemaphorePermit> try_acquire();
  SemaphorePermit acquire();
  std::optional<SemaphorePermit> acquire_until(SteadyTime deadline);
  size_t available() const;

 private:
  std::shared_ptr<SemaphorePermit::State> state_;
};

struct SemaphorePermit::State {
  std::mutex mu;
  std::condition_variable cv;
  // Permits free now; guarded by mu.
  size_t available;
};

}  // namespace tessary::runtime

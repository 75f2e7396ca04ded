/*
 * Counts permits under one mutex and hands each out as a SemaphorePermit that gives it back on
 * release. Acquirers take from the count in the shared State, and a release adds to it and wakes
 * one waiter.
 */
#include "runtime/semaphore.hpp"

namespace tessary::runtime {

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    release();
    sem_ = std::move(o.sem_);
  }
  return *this;
}

void SemaphorePermit::release() {
  if (!sem_) return;
  // Emptying sem_ first makes a second release do nothing, while s keeps the State alive through
  // the notify.
  auto s = std::move(sem_);
  {
    std::lock_guard lock(s->mu);
    ++s->available;
  }
  s->cv.notify_one();
}

Semaphore::Semaphore(size_t permits) : state_(std::make_shared<SemaphorePermit::State>()) {
  state_->available = permits;
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mu);
  if (state_->available == 0) return std::nullopt;
  --state_->available;
  return SemaphorePermit(state_);
}

SemaphorePermit Semaphore::acquire() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->available > 0; });
  --state_->available;
  return SemaphorePermit(state_);
}

std::optional<SemaphorePermit> Semaphore::acquire_until(SteadyTime deadline) {
  std::unique_lock lock(state_->mu);
  // A free permit is taken even when the deadline has already passed.
  while (state_->available == 0) {
    if (steady_now() >= deadline) return std::nullopt;
    state_->cv.wait_until(lock, real_instant(deadline));
  }
  --state_->available;
  return SemaphorePermit(state_);
}

size_t Semaphore::available() const {
  std::lock_guard lock(state_->mu);
  return state_->available;
}

}  // namespace tessary::runtime

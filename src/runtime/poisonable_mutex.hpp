// PoisonableMutex<T>: a mutex around a value that becomes unusable for good once a holder leaves
// by an exception (or calls poison()). lock() then answers nullopt and the caller reports its
// area's "… state unavailable." sentence. The registry of a member never repairs it.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace tessary::runtime {

template <class T>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), exceptions_(o.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->mu_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Marks the mutex unusable when this holder gives up part-way through a change.
    void poison() const { owner_->poisoned_ = true; }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex* owner)
        : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    PoisonableMutex* owner_;
    int exceptions_;
  };

  PoisonableMutex() = default;
  explicit PoisonableMutex(T value) : value_(std::move(value)) {}

  // Waits for the mutex; nullopt when it is poisoned.
  std::optional<Guard> lock() {
    mu_.lock();
    if (poisoned_) {
      mu_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }

  bool poisoned() const {
    std::lock_guard l(mu_);
    return poisoned_;
  }

  // Test hook and last resort: marks the mutex unusable.
  void poison() {
    std::lock_guard l(mu_);
    poisoned_ = true;
  }

 private:
  mutable std::mutex mu_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace tessary::runtime

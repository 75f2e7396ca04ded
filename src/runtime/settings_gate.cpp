#include "runtime/settings_gate.hpp"

#include <atomic>

#include "runtime/invariant.hpp"

namespace tessary::runtime {

// -1: the exclusive permit is out; n >= 0: n shared permits are out.
struct SettingsGate::Permit::State {
  std::atomic<long> holders{0};
};

SettingsGate::Permit& SettingsGate::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    exclusive_ = o.exclusive_;
  }
  return *this;
}

void SettingsGate::Permit::release() {
  if (!state_) return;
  if (exclusive_) {
    // Nobody else takes a permit while the exclusive one is out.
    const long before = state_->holders.exchange(0, std::memory_order_acq_rel);
    (void)ALWAYS(before == -1);
  } else {
    const long before = state_->holders.fetch_sub(1, std::memory_order_acq_rel);
    // A shared permit is only ever released once, while it is counted.
    if (NEVER(before <= 0)) state_->holders.store(0, std::memory_order_release);
  }
  state_.reset();
}

SettingsGate::SettingsGate() : state_(std::make_shared<Permit::State>()) {}

std::optional<SettingsGate::Permit> SettingsGate::try_shared() {
  long n = state_->holders.load(std::memory_order_acquire);
  while (n >= 0) {
    if (state_->holders.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) {
      return Permit(state_, false);
    }
  }
  return std::nullopt;
}

std::optional<SettingsGate::Permit> SettingsGate::try_exclusive() {
  long expected = 0;
  if (state_->holders.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) {
    return Permit(state_, true);
  }
  return std::nullopt;
}

}  // namespace tessary::runtime

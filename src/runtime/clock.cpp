/*
 * Serves steady and wall time, either straight from the system or altered by the test hooks. Until
 * a hook sets g_sped_up, steady readings and conversions skip the mutex and use real time. After
 * that, a linear mapping from real to virtual time applies, which steady_now follows forwards and
 * real_instant backwards. Wall time is independent of it.
 */
#include "runtime/clock.hpp"

#include <atomic>
#include <mutex>

namespace tessary::runtime {
namespace {

// Virtual steady time = virtual_base + (real - real_base) * speed.
struct ClockState {
  std::mutex mu;
  SteadyTime real_base = SteadyClock::now();
  SteadyTime virtual_base = real_base;
  double speed = 1.0;
};

ClockState& state() {
  static ClockState s;
  return s;
}

std::atomic<bool> g_sped_up{false};
std::atomic<bool> g_wall_pinned{false};
std::atomic<int64_t> g_wall_ms{0};

SteadyTime virtual_at(const ClockState& s, SteadyTime real) {
  auto elapsed = std::chrono::duration<double, std::nano>(real - s.real_base) * s.speed;
  return s.virtual_base + std::chrono::duration_cast<Duration>(elapsed);
}

}  // namespace

SteadyTime steady_now() {
  auto real = SteadyClock::now();
  if (!g_sped_up.load(std::memory_order_acquire)) return real;
  auto& s = state();
  std::lock_guard lock(s.mu);
  return virtual_at(s, real);
}

SteadyTime real_instant(SteadyTime t) {
  if (!g_sped_up.load(std::memory_order_acquire)) return t;
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (t == SteadyTime::max()) return t;
  // At speed 60, a deadline 120 virtual seconds past the base lies 2 real seconds past it.
  auto ahead = std::chrono::duration<double, std::nano>(t - s.virtual_base) / s.speed;
  return s.real_base + std::chrono::duration_cast<Duration>(ahead);
}

int64_t wall_now_ms() {
  if (g_wall_pinned.load(std::memory_order_acquire)) return g_wall_ms.load();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace test_clock {

void set_speed(double factor) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  auto real = SteadyClock::now();
  // Rebasing at the current reading, still with the old speed, keeps the clock from jumping: only
  // later time runs at the new factor.
  s.virtual_base = virtual_at(s, real);
  s.real_base = real;
  s.speed = factor > 0 ? factor : 1.0;
  g_sped_up.store(true, std::memory_order_release);
}

void advance(Duration d) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  auto real = SteadyClock::now();
  s.virtual_base = virtual_at(s, real) + (d > Duration::zero() ? d : Duration::zero());
  s.real_base = real;
  g_sped_up.store(true, std::memory_order_release);
}

void set_wall_ms(std::optional<int64_t> ms) {
  // Stored before the flag's release, so a reader that sees the clock pinned also sees this value.
  if (ms) g_wall_ms.store(*ms);
  g_wall_pinned.store(ms.has_value(), std::memory_order_release);
}

}  // namespace test_clock
}  // namespace tessary::runtime

// The process-wide clock. Every time limit and every timestamp goes through it, so tests can
// run limits of minutes in milliseconds (a faster steady clock) and pin the wall clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tessary::runtime {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
using Duration = std::chrono::nanoseconds;

// The steady instant of the (possibly sped-up) clock.
SteadyTime steady_now();

// A deadline `d` from now on the steady clock.
inline SteadyTime deadline_after(Duration d) { return steady_now() + d; }

// The real steady-clock instant at which the clock will read `t`; waits on condition variables
// use it.
SteadyTime real_instant(SteadyTime t);

// Wall time in signed milliseconds since the Unix epoch.
int64_t wall_now_ms();

// Test hooks.
namespace test_clock {
// Makes the steady clock run `factor` times faster than real time from now on (1 = real).
void set_speed(double factor);
// Moves the steady clock `d` ahead at once, as if that much time had passed; the speed stays.
// Limits checked against the clock see the jump at their next look; a wait already asleep on
// real_instant wakes at its old real instant.
void advance(Duration d);
// Pins the wall clock to `ms`, or returns it to real time with nullopt.
void set_wall_ms(std::optional<int64_t> ms);
}  // namespace test_clock

}  // namespace tessary::runtime

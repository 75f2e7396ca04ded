// Timing helpers shared by the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

namespace tessary::bench {

// Best time per call in nanoseconds over seven batches that each run for at least 20 ms.
inline double best_ns(const std::function<void()>& fn) {
  using Clock = std::chrono::steady_clock;
  double best = 1e300;
  for (int batch = 0; batch < 7; ++batch) {
    int iterations = 0;
    auto start = Clock::now();
    auto now = start;
    do {
      fn();
      ++iterations;
      now = Clock::now();
    } while (now - start < std::chrono::milliseconds(20));
    best = std::min(best, std::chrono::duration<double, std::nano>(now - start).count() / iterations);
  }
  return best;
}

}  // namespace tessary::bench

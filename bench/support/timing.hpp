// Timing helpers shared by the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace tessary::bench {

// Nanoseconds per call of one batch that runs for at least 20 ms.
inline double batch_ns(const std::function<void()>& fn) {
  using Clock = std::chrono::steady_clock;
  int iterations = 0;
  auto start = Clock::now();
  auto now = start;
  do {
    fn();
    ++iterations;
    now = Clock::now();
  } while (now - start < std::chrono::milliseconds(20));
  return std::chrono::duration<double, std::nano>(now - start).count() / iterations;
}

// Best time per call in nanoseconds over seven batches.
inline double best_ns(const std::function<void()>& fn) {
  double best = 1e300;
  for (int batch = 0; batch < 7; ++batch) best = std::min(best, batch_ns(fn));
  return best;
}

// Two paths timed in alternating batches, so that a change in the machine's speed during the
// run falls on both: per round, each path's nanoseconds per call.
struct PairedRounds {
  std::vector<double> first, second;
  double min_first() const { return *std::min_element(first.begin(), first.end()); }
  double min_second() const { return *std::min_element(second.begin(), second.end()); }
  // The median over the rounds of first / second.
  double median_ratio() const {
    std::vector<double> r;
    for (std::size_t i = 0; i < first.size(); ++i) r.push_back(first[i] / second[i]);
    std::sort(r.begin(), r.end());
    return r.size() % 2 ? r[r.size() / 2] : (r[r.size() / 2 - 1] + r[r.size() / 2]) / 2;
  }
};

inline PairedRounds paired_ns(int rounds, const std::function<void()>& a,
                              const std::function<void()>& b) {
  PairedRounds out;
  for (int i = 0; i < rounds; ++i) {
    out.first.push_back(batch_ns(a));
    out.second.push_back(batch_ns(b));
  }
  return out;
}

}  // namespace tessary::bench

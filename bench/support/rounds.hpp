// Interleaved timing of several paths doing the same work: every round runs each path once, in
// turn (each round starting one path later), so that load on a shared machine falls on all of
// them alike. Prints the minimum and the median wall time of each path, the median CPU time and
// the largest peak memory of the process that did its work (usage.hpp), and their ratios to the
// named reference paths. CPU time is the steadier figure on a busy machine: a path waiting for a
// core does not spend it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/usage.hpp"

namespace tessary::bench {

struct TimedPath {
  std::string label;
  std::function<bool()> run;  // false ends the benchmark
  std::vector<double> ms = {};
  // When set, the moment the path's answer was complete, if that comes before run() returns (a
  // bridge reply fully received, before the harness decodes it); otherwise run()'s return.
  std::function<std::chrono::steady_clock::time_point()> answered_at = {};
  // The process whose CPU and peak memory count for the path: by default this one and the
  // children it waits for; a bridge's path meters the bridge (bridge_path).
  Meter meter = {};
  std::vector<Usage> usage = {};
  // Run after each timed run, untimed: removing a large file the path wrote, for instance.
  std::function<void()> after = {};
};

struct PathFigures {
  double min_ms = 0;
  double median_ms = 0;
};

inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

inline PathFigures figures(std::vector<double> ms) {
  PathFigures f;
  if (ms.empty()) return f;
  f.min_ms = *std::min_element(ms.begin(), ms.end());
  f.median_ms = median_of(std::move(ms));
  return f;
}

// The median CPU time and the largest peak memory of a path's rounds.
struct UsageFigures {
  double cpu_median_ms = 0;
  double peak_max_mib = 0;
  bool growth = false;  // the peak is the rise above the process's memory before the run
};

inline UsageFigures usage_figures(const std::vector<Usage>& usage) {
  UsageFigures f;
  std::vector<double> cpu;
  for (const auto& u : usage) {
    cpu.push_back(u.cpu_ms);
    f.peak_max_mib = std::max(f.peak_max_mib, u.peak_mib);
    f.growth = u.growth;
  }
  f.cpu_median_ms = median_of(std::move(cpu));
  return f;
}

// Runs every path once to warm it up, then `rounds` interleaved rounds.
inline void run_rounds(int rounds, std::vector<TimedPath>& paths) {
  using Clock = std::chrono::steady_clock;
  for (auto& p : paths) {
    if (!p.run()) {
      std::fprintf(stderr, "%s failed\n", p.label.c_str());
      std::exit(1);
    }
    if (p.after) p.after();
  }
  // Each round starts with the next path: whatever the previous path leaves behind (a reply
  // still being freed, caches) falls on every path in turn, not always on the first.
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < paths.size(); ++k) {
      auto& p = paths[(static_cast<size_t>(r) + k) % paths.size()];
      p.meter.begin();
      auto start = Clock::now();
      bool ok = p.run();
      auto end = Clock::now();
      p.usage.push_back(p.meter.end());
      if (p.answered_at) end = std::min(end, p.answered_at());
      p.ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
      if (!ok) {
        std::fprintf(stderr, "%s failed\n", p.label.c_str());
        std::exit(1);
      }
      if (p.after) p.after();
    }
  }
}

// Prints one table: each path's min and median wall time, median CPU time and largest peak
// memory, then the ratio of paths[0] (ours) to each other path, by min and median wall time and
// by median CPU time.
inline void print_rounds(const std::string& title, int rounds, const std::vector<TimedPath>& paths) {
  std::printf("\n%s (%d interleaved rounds)\n", title.c_str(), rounds);
  size_t width = 4;
  for (const auto& p : paths) width = std::max(width, p.label.size());
  std::printf("  %-*s %10s %10s %10s %9s\n", static_cast<int>(width), "path", "min ms", "median ms", "cpu ms",
              "peak MiB");
  bool any_growth = false;
  for (const auto& p : paths) {
    auto f = figures(p.ms);
    auto u = usage_figures(p.usage);
    any_growth = any_growth || u.growth;
    char peak[32];
    std::snprintf(peak, sizeof peak, u.growth ? "+%.1f" : "%.1f", u.peak_max_mib);
    std::printf("  %-*s %10.2f %10.2f %10.2f %9s\n", static_cast<int>(width), p.label.c_str(), f.min_ms,
                f.median_ms, u.cpu_median_ms, peak);
  }
  if (any_growth) std::printf("  (+: the peak's rise above what the benchmark's own process held before the run)\n");
  auto ours = figures(paths[0].ms);
  auto ours_usage = usage_figures(paths[0].usage);
  for (size_t i = 1; i < paths.size(); ++i) {
    auto other = figures(paths[i].ms);
    auto other_usage = usage_figures(paths[i].usage);
    std::printf("  ratio to %s: min %.2f, median %.2f, cpu %.2f\n", paths[i].label.c_str(),
                ours.min_ms / other.min_ms, ours.median_ms / other.median_ms,
                other_usage.cpu_median_ms > 0 ? ours_usage.cpu_median_ms / other_usage.cpu_median_ms : 0.0);
  }
}

}  // namespace tessary::bench

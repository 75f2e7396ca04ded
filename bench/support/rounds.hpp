// Interleaved timing of several paths doing the same work: every round runs each path once, in
// turn (each round starting one path later), so that load on a shared machine falls on all of
// them alike. Prints the minimum and the median of each path and their ratios to the named
// reference paths.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace tessary::bench {

struct TimedPath {
  std::string label;
  std::function<bool()> run;  // false ends the benchmark
  std::vector<double> ms = {};
  // When set, the moment the path's answer was complete, if that comes before run() returns (a
  // bridge reply fully received, before the harness decodes it); otherwise run()'s return.
  std::function<std::chrono::steady_clock::time_point()> answered_at = {};
};

struct PathFigures {
  double min_ms = 0;
  double median_ms = 0;
};

inline PathFigures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  PathFigures f;
  if (ms.empty()) return f;
  f.min_ms = ms.front();
  f.median_ms = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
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
  }
  // Each round starts with the next path: whatever the previous path leaves behind (a reply
  // still being freed, caches) falls on every path in turn, not always on the first.
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < paths.size(); ++k) {
      auto& p = paths[(static_cast<size_t>(r) + k) % paths.size()];
      auto start = Clock::now();
      bool ok = p.run();
      auto end = Clock::now();
      if (p.answered_at) end = std::min(end, p.answered_at());
      p.ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
      if (!ok) {
        std::fprintf(stderr, "%s failed\n", p.label.c_str());
        std::exit(1);
      }
    }
  }
}

// Prints one table: each path's min and median, then the ratio of paths[0] (ours) to each other
// path, by min and by median.
inline void print_rounds(const std::string& title, int rounds, const std::vector<TimedPath>& paths) {
  std::printf("\n%s (%d interleaved rounds)\n", title.c_str(), rounds);
  size_t width = 4;
  for (const auto& p : paths) width = std::max(width, p.label.size());
  std::printf("  %-*s %10s %10s\n", static_cast<int>(width), "path", "min ms", "median ms");
  for (const auto& p : paths) {
    auto f = figures(p.ms);
    std::printf("  %-*s %10.2f %10.2f\n", static_cast<int>(width), p.label.c_str(), f.min_ms,
                f.median_ms);
  }
  auto ours = figures(paths[0].ms);
  for (size_t i = 1; i < paths.size(); ++i) {
    auto other = figures(paths[i].ms);
    std::printf("  ratio to %s: min %.2f, median %.2f\n", paths[i].label.c_str(),
                ours.min_ms / other.min_ms, ours.median_ms / other.median_ms);
  }
}

}  // namespace tessary::bench

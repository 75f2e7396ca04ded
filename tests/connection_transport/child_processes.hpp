// Counting this test process's own children through /proc, and waiting for the count to settle.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tessary::testing {

// Children of this process whose command name is `name` (any name when empty), zombies included.
inline int count_children(const std::string& name = "") {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) continue;
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    char state;
    long ppid;
    if (!(rest >> state >> ppid)) continue;
    if (ppid == ::getpid() && (name.empty() || comm == name)) ++n;
  }
  return n;
}

// Polls until count_children(name) == want or `ms` passed; returns the last count.
inline int wait_children(int want, const std::string& name = "", int ms = 60000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  int n = count_children(name);
  while (n != want && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = count_children(name);
  }
  return n;
}

}  // namespace tessary::testing

// The bridge's resident memory at start: tessary-bridge started afresh (a new data folder each
// time), answered one app_info, its start-up threads ended; then VmRSS, its anonymous and
// file-backed parts, and the mappings that hold the most of it, for the last start. Min and
// median over the starts, and their ratio to 15 MB (the bridge's size before the engines of
// today were linked into it).
//   build/bench/bridge_memory_bench [STARTS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge_process.hpp"
#include "support/rounds.hpp"
#include "support/temp_dir.hpp"

using tessary::testing::BridgeProcess;

namespace {

std::map<std::string, long> status_kib(int pid) {
  std::map<std::string, long> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    out[line.substr(0, colon)] = std::atol(line.c_str() + colon + 1);
  }
  return out;
}

// Resident KiB per mapped file ("[heap]", "[anon]" for the rest without a name).
std::vector<std::pair<long, std::string>> resident_by_mapping(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> kib;
  std::string line, current;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "Rss:") {
      long v = 0;
      words >> v;
      kib[current] += v;
    } else if (first.find('-') != std::string::npos && first.find(':') == std::string::npos) {
      std::string perms, offset, dev, inode, path;
      words >> perms >> offset >> dev >> inode;
      std::getline(words >> std::ws, path);
      current = path.empty() ? "[anon]" : path;
    }
  }
  std::vector<std::pair<long, std::string>> out;
  for (auto& [path, v] : kib) out.emplace_back(v, path);
  std::sort(out.rbegin(), out.rend());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::atoi(argv[1]) : 10;
  std::vector<double> rss_mb;
  std::map<std::string, long> last_status;
  std::vector<std::pair<long, std::string>> last_maps;
  for (int i = 0; i < starts; ++i) {
    tessary::testing::TempDir dir;
    BridgeProcess bridge({dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
    if (!bridge.call("app_info", nlohmann::ordered_json::object()).contains("ok")) return 1;
    // The start-up threads (the heap warming among them) have ended once one thread is left.
    for (int k = 0; k < 200 && status_kib(bridge.pid())["Threads"] > 1; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    last_status = status_kib(bridge.pid());
    last_maps = resident_by_mapping(bridge.pid());
    rss_mb.push_back(last_status["VmRSS"] / 1024.0);
    bridge.finish();
  }
  const auto f = tessary::bench::figures(rss_mb);
  std::printf("tessary-bridge resident at start (%d starts): min %.1f MB, median %.1f MB; ratio to 15 MB: "
              "min %.2f, median %.2f\n",
              starts, f.min_ms, f.median_ms, f.min_ms / 15.0, f.median_ms / 15.0);
  std::printf("  last start: anonymous %.1f MB, file-backed %.1f MB\n", last_status["RssAnon"] / 1024.0,
              last_status["RssFile"] / 1024.0);
  for (std::size_t k = 0; k < last_maps.size() && k < 12; ++k) {
    std::printf("  %8.1f MB  %s\n", last_maps[k].first / 1024.0, last_maps[k].second.c_str());
  }
  return 0;
}

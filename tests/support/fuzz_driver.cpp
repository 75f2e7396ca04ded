// A small mutation driver for fuzz targets written against the libFuzzer entry point. g++ has no
// libFuzzer, so CI runs each target with this driver under the sanitizers for a bounded time:
// seeds first, then random mutations and splices of seeds and dictionary words.
//
//   <target> [-max_total_time=SECONDS] [-seed=N] [-runs=N] [FILE...]
// Files given on the command line are run once each (reproducing a crash).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Optional hooks a target may define: seed inputs and dictionary words.
__attribute__((weak)) void tessary_fuzz_seeds(std::vector<std::string>& out);
__attribute__((weak)) void tessary_fuzz_dictionary(std::vector<std::string>& out);

namespace {

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

std::string mutate(std::string s, std::mt19937_64& rng, const std::vector<std::string>& seeds,
                   const std::vector<std::string>& dict) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  int steps = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 8) {
      case 0:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        break;
      case 1:
        s.insert(s.begin() + static_cast<long>(pick(s.size() + 1)), static_cast<char>(rng()));
        break;
      case 2:
        if (!s.empty()) {
          size_t at = pick(s.size());
          s.erase(at, 1 + pick(std::min<size_t>(8, s.size() - at)));
        }
        break;
      case 3:
        if (!dict.empty()) s.insert(pick(s.size() + 1), dict[pick(dict.size())]);
        break;
      case 4:
        if (!seeds.empty()) {
          const std::string& other = seeds[pick(seeds.size())];
          if (!other.empty()) {
            size_t from = pick(other.size());
            s.insert(pick(s.size() + 1), other.substr(from, 1 + pick(other.size() - from)));
          }
        }
        break;
      case 5:
        if (!s.empty()) {  // duplicate a slice: grows nesting and repetition
          size_t from = pick(s.size());
          std::string slice = s.substr(from, 1 + pick(std::min<size_t>(32, s.size() - from)));
          s.insert(pick(s.size() + 1), slice);
        }
        break;
      case 6:
        if (!s.empty()) s.resize(pick(s.size()));
        break;
      default: {
        static const char kSpecial[] = "\"'`[](){}\\;,.:-+*/=<>!?$@#%\n\t \x00\xff\xc3\xa9";
        s.insert(pick(s.size() + 1), 1, kSpecial[pick(sizeof(kSpecial) - 1)]);
      }
    }
  }
  if (s.size() > 1 << 16) s.resize(1 << 16);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  double max_seconds = 10;
  uint64_t seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  long runs = -1;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-max_total_time=", 0) == 0) max_seconds = std::stod(a.substr(16));
    else if (a.rfind("-seed=", 0) == 0) seed = std::stoull(a.substr(6));
    else if (a.rfind("-runs=", 0) == 0) runs = std::stol(a.substr(6));
    else files.push_back(a);
  }
  if (!files.empty()) {
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      run(ss.str());
    }
    std::printf("ran %zu file(s)\n", files.size());
    return 0;
  }
  std::vector<std::string> seeds{""};
  std::vector<std::string> dict;
  if (tessary_fuzz_seeds) tessary_fuzz_seeds(seeds);
  if (tessary_fuzz_dictionary) tessary_fuzz_dictionary(dict);
  std::printf("fuzz: seed=%llu, %zu seeds, %zu words, %.0f s\n",
              static_cast<unsigned long long>(seed), seeds.size(), dict.size(), max_seconds);
  std::fflush(stdout);
  for (const auto& s : seeds) run(s);
  std::mt19937_64 rng(seed);
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(max_seconds);
  long n = 0;
  std::vector<std::string> pool = seeds;
  while ((runs < 0 || n < runs) && std::chrono::steady_clock::now() < end) {
    std::string input = mutate(pool[rng() % pool.size()], rng, seeds, dict);
    run(input);
    if (pool.size() < 4096 && rng() % 16 == 0) pool.push_back(std::move(input));
    ++n;
  }
  std::printf("fuzz: %ld runs, no crash\n", n);
  return 0;
}

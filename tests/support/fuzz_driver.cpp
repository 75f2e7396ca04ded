// A small mutation driver for fuzz targets written against the libFuzzer entry point. g++ has no
// libFuzzer, so CI runs each target with this driver under the sanitizers for a bounded time:
// seeds first, then random mutations and splices of seeds and dictionary words. Every target is
// linked into one binary, which runs the one its first argument names:
//
//   fuzz_targets <target> [-max_total_time=SECONDS] [-seed=N] [-runs=N] [FILE...]
// Files given on the command line are run once each (reproducing a crash). When an input
// crashes or aborts, its bytes go to fuzz-crash-<pid>.bin in the working directory and, as hex,
// to stderr, so a CI log is enough to reproduce it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/fuzz_driver.hpp"

// Set when the target is built with a sanitizer: its reports end the process without a signal.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*)(void));

namespace {

// The target being run.
int (*g_test_one_input)(const uint8_t* data, size_t size) = nullptr;

// The input being run, for the crash handler.
const char* volatile g_input = nullptr;
volatile size_t g_input_size = 0;
char g_crash_path[64];
struct sigaction g_previous[2];

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void write_str(int fd, const char* s) { write_all(fd, s, std::strlen(s)); }

// Async-signal-safe: open, write and strlen only.
void save_crashing_input() {
  const char* data = g_input;
  size_t size = g_input_size;
  if (data == nullptr) return;
  g_input = nullptr;  // once, even if saving itself faults
  int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    write_all(fd, data, size);
    ::close(fd);
  }
  write_str(2, "\nfuzz: crashing input saved to ");
  write_str(2, g_crash_path);
  write_str(2, "\nfuzz: crashing input (hex): ");
  static const char kHex[] = "0123456789abcdef";
  char buf[512];
  size_t used = 0;
  for (size_t i = 0; i < size; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    buf[used++] = kHex[c >> 4];
    buf[used++] = kHex[c & 15];
    if (used == sizeof buf) {
      write_all(2, buf, used);
      used = 0;
    }
  }
  write_all(2, buf, used);
  write_str(2, "\n");
}

void on_crash_signal(int sig) {
  save_crashing_input();
  // Hand over to whatever handled the signal before (a sanitizer's report, or the default).
  ::sigaction(sig, &g_previous[sig == SIGSEGV ? 1 : 0], nullptr);
  ::raise(sig);
}

void install_crash_handler() {
  std::snprintf(g_crash_path, sizeof g_crash_path, "fuzz-crash-%ld.bin",
                static_cast<long>(::getpid()));
  struct sigaction sa {};
  sa.sa_handler = on_crash_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGABRT, &sa, &g_previous[0]);
  ::sigaction(SIGSEGV, &sa, &g_previous[1]);
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(save_crashing_input);
}

void run(const std::string& input) {
  g_input_size = input.size();
  g_input = input.data();
  g_test_one_input(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  g_input = nullptr;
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
  const tessary::testing::FuzzTarget* target = nullptr;
  for (const auto& t : tessary::testing::fuzz_targets()) {
    if (argc > 1 && std::strcmp(argv[1], t.name) == 0) target = &t;
  }
  if (target == nullptr) {
    std::fprintf(stderr, "usage: %s <target> [-max_total_time=SECONDS] [-seed=N] [-runs=N] [FILE...]\ntargets:",
                 argv[0]);
    for (const auto& t : tessary::testing::fuzz_targets()) std::fprintf(stderr, " %s", t.name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  g_test_one_input = target->test_one_input;
  double max_seconds = 10;
  uint64_t seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  long runs = -1;
  std::vector<std::string> files;
  install_crash_handler();
  for (int i = 2; i < argc; ++i) {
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
  if (target->seeds) target->seeds(seeds);
  if (target->dictionary) target->dictionary(dict);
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

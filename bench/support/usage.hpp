// What one run of a benchmark path cost the process that did its work, beside its wall time: CPU
// time (user and system, every thread) and peak resident memory.
//   - another process (a bridge): its CPU-time clock (clock_getcpuclockid, every thread, exited
//     ones included) and its VmHWM, reset through /proc/<pid>/clear_refs before the run;
//   - this process and the children it waits for (an in-process peer on an engine's client
//     library, or a peer tool such as psql or sqlite3 run by run_measured_child): the CPU of this
//     process and of its reaped children; the peak of the measured children when the run started
//     any, else how far this process's VmHWM rose above what it held when the run began (the
//     harness holds the bridges' replies beside an in-process peer, which are not the peer's).
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tessary::bench {

struct Usage {
  double cpu_ms = 0;
  double peak_mib = 0;
  bool growth = false;  // peak_mib is the rise above the process's memory at the run's start
};

namespace detail {

inline double timespec_ms(const timespec& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6; }
inline double timeval_ms(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

inline double rusage_ms(int who) {
  rusage u{};
  getrusage(who, &u);
  return timeval_ms(u.ru_utime) + timeval_ms(u.ru_stime);
}

// VmHWM of `pid` (0: this process) in KiB, or -1.
inline int64_t peak_kib(pid_t pid) {
  std::ifstream in(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      std::istringstream rest(line.substr(6));
      int64_t kib = -1;
      rest >> kib;
      return kib;
    }
  }
  return -1;
}

// Sets the peak of `pid` (0: this process) back to its resident memory now.
inline void reset_peak(pid_t pid) {
  std::ofstream out(pid ? "/proc/" + std::to_string(pid) + "/clear_refs" : std::string("/proc/self/clear_refs"));
  out << "5";
}

// The children that run_measured_child reaped since the current run began.
struct MeasuredChildren {
  bool any = false;
  int64_t peak_kib = 0;
};
inline MeasuredChildren& measured_children() {
  static MeasuredChildren m;
  return m;
}

}  // namespace detail

// Runs `program` (looked up on PATH) with `args`, its standard streams this process's, and waits
// for it; its peak memory counts for the run that started it. True when it exits with status 0.
inline bool run_measured_child(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  rusage u{};
  pid_t r;
  do {
    r = wait4(pid, &status, 0, &u);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return false;
  auto& m = detail::measured_children();
  m.any = true;
  m.peak_kib = std::max<int64_t>(m.peak_kib, u.ru_maxrss);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The meter of one path: begin() before a run, end() after it.
class Meter {
 public:
  // This process and its children (the default of a path).
  Meter() = default;
  // Another process, by its pid when the run begins.
  static Meter of_process(std::function<pid_t()> pid) {
    Meter m;
    m.pid_ = std::move(pid);
    return m;
  }

  void begin() {
    if (pid_) {
      const pid_t pid = pid_();
      detail::reset_peak(pid);
      cpu_at_begin_ = process_cpu_ms(pid);
      return;
    }
    detail::measured_children() = {};
    detail::reset_peak(0);
    resident_at_begin_kib_ = detail::peak_kib(0);
    cpu_at_begin_ = detail::rusage_ms(RUSAGE_SELF) + detail::rusage_ms(RUSAGE_CHILDREN);
  }

  Usage end() const {
    Usage u;
    if (pid_) {
      const pid_t pid = pid_();
      u.cpu_ms = process_cpu_ms(pid) - cpu_at_begin_;
      u.peak_mib = static_cast<double>(detail::peak_kib(pid)) / 1024.0;
      return u;
    }
    u.cpu_ms = detail::rusage_ms(RUSAGE_SELF) + detail::rusage_ms(RUSAGE_CHILDREN) - cpu_at_begin_;
    const auto& children = detail::measured_children();
    if (children.any) {
      u.peak_mib = static_cast<double>(children.peak_kib) / 1024.0;
    } else {
      u.peak_mib = static_cast<double>(detail::peak_kib(0) - resident_at_begin_kib_) / 1024.0;
      u.growth = true;
    }
    return u;
  }

 private:
  static double process_cpu_ms(pid_t pid) {
    clockid_t clock;
    timespec t{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
    return detail::timespec_ms(t);
  }

  std::function<pid_t()> pid_;
  double cpu_at_begin_ = 0;
  int64_t resident_at_begin_kib_ = 0;
};

}  // namespace tessary::bench

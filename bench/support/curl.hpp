// curl as a benchmark's peer: one process per request, its output read whole.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace tessary::bench {

// curl's output, or nothing when it could not run or failed.
inline std::optional<std::string> curl(const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.pipe_stdout = true;
  auto child = platform::ChildProcess::spawn("curl", args, options);
  if (!child) return std::nullopt;
  auto fd = child->take_stdout();
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  int status = child->wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace tessary::bench

// A benchmark peer run by node: one line "go" in per round, one line with a count out.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace tessary::bench {

class NodePeer {
 public:
  NodePeer(const std::string& script, const std::vector<std::string>& args) {
    platform::SpawnOptions o;
    o.pipe_stdin = true;
    o.pipe_stdout = true;
    std::vector<std::string> argv{script};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = platform::ChildProcess::spawn("node", argv, o);
    if (!child) std::exit(1);
    child_.emplace(std::move(*child));
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
  }
  ~NodePeer() {
    in_ = {};
    child_->wait();
  }
  // One round: the count the peer answered, or -1.
  int round() {
    if (::write(in_.get(), "go\n", 3) != 3) return -1;
    std::string line;
    char c;
    while (::read(out_.get(), &c, 1) == 1 && c != '\n') line += c;
    return line.empty() ? -1 : std::atoi(line.c_str());
  }

 private:
  std::optional<platform::ChildProcess> child_;
  platform::UniqueFd in_, out_;
};

}  // namespace tessary::bench

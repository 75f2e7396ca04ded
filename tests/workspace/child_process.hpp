// Runs this test binary again as a second process (a helper mode chosen by its first argument)
// with pipes to its standard input and output.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tessary::testing {

struct Child {
  pid_t pid = -1;
  int to_child = -1;    // the child's standard input
  int from_child = -1;  // the child's standard output

  // Reads one line (without its line feed); empty at end of file.
  std::string read_line();
  void close_input();
  // Waits for the child; its exit status as waitpid reports it.
  int wait();
  ~Child();
};

Child spawn_self(const std::vector<std::string>& args);

// The query time-outs the burst child saves in turn.
inline constexpr uint16_t kBurstTimeouts[] = {15, 30, 60, 120, 300, 600};

// The helper modes, dispatched from main(); returns the exit code, or -1 when argv names none.
int run_child_mode(int argc, char** argv);

}  // namespace tessary::testing

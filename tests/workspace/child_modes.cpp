// The helper modes this test binary runs as a second process.
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "child_process.hpp"
#include "workspace/workspace.hpp"

namespace tessary::testing {

namespace {

// Opens the workspace, prints "ok" or the failure sentence, then holds the store until its
// standard input closes.
int hold_open(const char* path) {
  auto store = workspace::open_workspace_db(path);
  std::cout << (store ? std::string("ok") : store.error()) << std::endl;
  if (!store) return 0;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

}  // namespace

int run_child_mode(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--hold-open") == 0) return hold_open(argv[2]);
  return -1;
}

}  // namespace tessary::testing

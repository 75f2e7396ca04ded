/*
 * Starts this program again through /proc/self/exe and talks to it over two pipes. spawn_self
 * returns a Child that owns the parent's pipe ends and the process id, and its destructor closes
 * and kills what is left.
 */
#include "child_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>

namespace tessary::testing {

// Reads single bytes so that nothing after the line feed is taken from the next call.
std::string Child::read_line() {
  std::string line;
  char c;
  while (::read(from_child, &c, 1) == 1) {
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

void Child::close_input() {
  if (to_child >= 0) ::close(to_child);
  to_child = -1;
}

int Child::wait() {
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  // Forgetting the reaped id keeps the destructor from killing a process that has since received
  // the same number.
  pid = -1;
  return status;
}

Child::~Child() {
  close_input();
  if (from_child >= 0) ::close(from_child);
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

Child spawn_self(const std::vector<std::string>& args) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
  std::vector<std::string> argv_s = {"/proc/self/exe"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_s, which must stay unchanged until execv.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  Child c;
  c.pid = pid;
  c.to_child = in[1];
  c.from_child = out[0];
  return c;
}

}  // namespace tessary::testing

// The test servers written in node print the ports they listen on as their first lines; a fixture
// reads them from the server's piped stdout before it talks to it.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace tessary::testing {

// What the process printed on `fd` until `done` holds for the text read so far, its output ends or
// `limit` passes.
inline std::string read_startup(int fd, const std::function<bool(const std::string&)>& done,
                                std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::string text;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done(text) && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// The first whole line (or what came before the output ended).
inline std::string read_first_line(int fd) {
  return read_startup(fd, [](const std::string& t) { return t.find('\n') != std::string::npos; });
}

}  // namespace tessary::testing

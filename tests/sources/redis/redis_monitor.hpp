// The commands the test Redis server receives, as MONITOR prints them, read on a connection of
// the test's own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "sources/redis/redis_client.hpp"
#include "support/services.hpp"

namespace tessary::testing::redis {

using namespace std::chrono_literals;

// The commands the server receives, as MONITOR prints them, from a connection of the test's own.
class Monitor {
 public:
  Monitor() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(tessary::testing::service_port("REDIS_PORT")));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("monitor");
    std::string hello = sources::redis::encode_command({"AUTH", tessary::testing::service_env("REDIS_PASSWORD")}) +
                        sources::redis::encode_command({"MONITOR"});
    if (::write(fd_, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) {
      throw std::runtime_error("monitor");
    }
    reader_ = std::thread([this] {
      char buf[65536];
      while (true) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~Monitor() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  // Waits until a line holding `fragment` arrived.
  bool saw(const std::string& fragment) {
    for (auto give_up = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < give_up;) {
      {
        std::lock_guard lock(mu_);
        if (text_.find(fragment) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 // Everything received so far.
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string text_;
};

}  // namespace tessary::testing::redis

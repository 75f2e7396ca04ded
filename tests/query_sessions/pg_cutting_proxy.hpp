// A loopback proxy in front of the test PostgreSQL server (plain protocol, no TLS) that cuts one
// connection once the server has answered a statement: on the session whose statement text
// carries `marker`, the statement's execution (the Bind that follows its Parse) goes on to the
// server, whose answer is read up to its ReadyForQuery (the statement done and, outside a
// transaction, committed) and kept; then both sides of that connection are closed, so that the
// client never learns the outcome of a statement the server did run.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback_listener.hpp"

namespace tessary::testing {

class PgCuttingProxy {
 public:
  PgCuttingProxy(uint16_t upstream_port, std::string marker)
      : upstream_port_(upstream_port), marker_(std::move(marker)), listener_(listen_on_loopback(16, "pg cutting proxy")) {
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~PgCuttingProxy() {
    stop_ = true;
    accepter_.join();
    ::close(listener_.fd);
    for (auto& t : pumps_) t.join();
  }
  PgCuttingProxy(const PgCuttingProxy&) = delete;
  PgCuttingProxy& operator=(const PgCuttingProxy&) = delete;

  uint16_t port() const { return listener_.port; }
  int cuts() const { return cuts_; }

 private:
  int connect_upstream() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(upstream_port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void accept_loop() {
    while (!stop_) {
      const int client = accept_within(listener_.fd, 50);
      if (client < 0) continue;
      std::lock_guard lock(mu_);
      pumps_.emplace_back([this, client] { pump(client); });
    }
  }

  static bool send_all(int fd, const char* data, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  // Whether the server's bytes `answer` hold a whole ReadyForQuery message (type 'Z').
  static bool ready_for_query(const std::string& answer) {
    size_t at = 0;
    while (at + 5 <= answer.size()) {
      uint32_t len = 0;
      std::memcpy(&len, answer.data() + at + 1, 4);
      len = ntohl(len);
      if (at + 1 + len > answer.size()) return false;
      if (answer[at] == 'Z') return true;
      at += 1 + len;
    }
    return false;
  }

  void pump(int client) {
    const int server = connect_upstream();
    bool marker_seen = false, executed = false;
    std::string answer;  // the server's answer to the executed statement, kept back
    char buf[65536];
    while (!stop_ && server >= 0) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[1].revents) {
        const ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (executed) {
          answer.append(buf, static_cast<size_t>(n));
          if (ready_for_query(answer)) {
            ++cuts_;
            break;
          }
          continue;
        }
        if (!send_all(client, buf, static_cast<size_t>(n))) break;
      }
      if (p[0].revents && !executed) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        const std::string_view chunk(buf, static_cast<size_t>(n));
        if (!marker_seen && chunk.find(marker_) != std::string_view::npos) {
          marker_seen = true;
        } else if (marker_seen && chunk.front() == 'B') {
          executed = true;
        }
        if (!send_all(server, buf, static_cast<size_t>(n))) break;
      }
    }
    if (server >= 0) ::close(server);
    ::close(client);
  }

  uint16_t upstream_port_;
  std::string marker_;
  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> cuts_{0};
  std::mutex mu_;
  std::vector<std::thread> pumps_;
  std::thread accepter_;
};

}  // namespace tessary::testing

// A loopback TCP proxy in front of the test MariaDB server, for connections without TLS (the
// packets are read as they pass). It passes everything on until a client sends the text query it
// was told to cut at (or executes the statement it prepared from such a text), then ends that one
// connection: before the query reaches the server, or once the server has answered it, without
// passing the answer on, so that the client never learns the outcome of a query the server did
// run, or after passing on half of the answer's first piece, so that the answer ends mid-packet.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.hpp"

namespace tessary::testing {

class CuttingProxy {
 public:
  enum class Cut : std::uint8_t { kBeforeServer, kAfterAnswer, kMidAnswer };

  CuttingProxy(std::string host, std::uint16_t port)
      : host_(std::move(host)), target_port_(port), listener_(listen_on_loopback(16, "cutting proxy")) {
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;
  ~CuttingProxy() {
    stop_ = true;
    acceptor_.join();
    ::close(listener_.fd);
    std::vector<std::thread> pumps;
    {
      std::lock_guard lock(mu_);
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
  }

  std::uint16_t port() const { return listener_.port; }
  // The next text query that begins with `prefix` (on any connection) ends its connection `how`.
  void cut_at(std::string prefix, Cut how) {
    std::lock_guard lock(mu_);
    rule_ = Rule{std::move(prefix), how, false};
  }
  // The same for the first execution of the next statement prepared from a text that begins
  // with `prefix`.
  void cut_at_execute(std::string prefix, Cut how) {
    std::lock_guard lock(mu_);
    rule_ = Rule{std::move(prefix), how, true};
  }
  // How many connections were cut so far.
  int cuts() const { return cuts_; }

 private:
  struct Rule {
    std::string prefix;
    Cut how;
    bool prepared;  // the prepare's text, cut at its execution
  };
  static constexpr char kQuery = 0x03, kPrepare = 0x16, kExecute = 0x17;

  void accept_loop() {
    while (!stop_) {
      const int client = accept_within(listener_.fd, 50);
      if (client < 0) continue;
      std::lock_guard lock(mu_);
      pumps_.emplace_back([this, client] { pump(client); });
    }
  }

  int connect_upstream() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(target_port_);
    ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static bool send_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  // The rule a complete client packet (header included) meets, taken once: a text query or a
  // prepare, the first packet of its command, whose text begins with the rule's prefix.
  std::optional<Rule> take_rule(const std::string& packet) {
    if (packet.size() < 5 || packet[3] != 0 || (packet[4] != kQuery && packet[4] != kPrepare)) return std::nullopt;
    std::lock_guard lock(mu_);
    if (!rule_ || rule_->prepared != (packet[4] == kPrepare) ||
        packet.compare(5, rule_->prefix.size(), rule_->prefix) != 0) {
      return std::nullopt;
    }
    Rule taken = std::move(*rule_);
    rule_.reset();
    return taken;
  }

  void pump(int client) {
    const int server = connect_upstream();
    std::string pending;  // client bytes not yet forming a whole packet
    bool swallow = false;  // the cut query went on: wait for its answer, keep it, then end
    bool halve = false;    // the cut query went on: pass half of its answer's first piece, then end
    std::optional<Cut> at_execute;  // a cut prepared statement's first execution is to be cut
    char buf[65536];
    while (!stop_ && server >= 0) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[1].revents) {
        const ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0 || swallow) break;
        if (halve) {
          (void)send_all(client, buf, static_cast<std::size_t>(n) / 2);
          break;
        }
        if (!send_all(client, buf, static_cast<std::size_t>(n))) break;
      }
      if (p[0].revents && !swallow && !halve) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        bool cut = false;
        while (pending.size() >= 4) {
          const std::size_t len = static_cast<unsigned char>(pending[0]) |
                                  (static_cast<unsigned char>(pending[1]) << 8) |
                                  (static_cast<unsigned char>(pending[2]) << 16);
          if (pending.size() < 4 + len) break;
          const std::string packet = pending.substr(0, 4 + len);
          pending.erase(0, 4 + len);
          std::optional<Cut> rule;
          if (auto taken = take_rule(packet)) {
            if (taken->prepared) at_execute = taken->how;
            else rule = taken->how;
          } else if (at_execute && packet.size() >= 5 && packet[3] == 0 && packet[4] == kExecute) {
            rule = at_execute;
            at_execute.reset();
          }
          if (rule == Cut::kBeforeServer) {
            cut = true;
            break;
          }
          if (!send_all(server, packet.data(), packet.size())) {
            cut = true;
            break;
          }
          if (rule == Cut::kAfterAnswer) swallow = true;
          if (rule == Cut::kMidAnswer) halve = true;
        }
        if (cut) {
          ++cuts_;
          break;
        }
        if (swallow || halve) ++cuts_;
      }
    }
    if (server >= 0) ::close(server);
    ::close(client);
  }

  std::string host_;
  std::uint16_t target_port_;
  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> cuts_{0};
  std::mutex mu_;
  std::optional<Rule> rule_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace tessary::testing

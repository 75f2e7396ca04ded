// A MariaDB peer that answers every query with a row of 1 GiB (a hostile or broken server), as
// the protocol frames it: the greeting, the login's OK, then for each query a result of one
// column whose one row is sent in 16 MiB pieces. Reads through tessary-bridge end at the
// client's packet bound, so the bridge's peak stays far below the row, three reads at once too.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge_process.hpp"
#include "support/loopback_listener.hpp"
#include "support/peak_memory.hpp"
#include "support/temp_dir.hpp"

using namespace tessary::testing;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace hostile_mysql {

constexpr uint64_t kRowBytes = uint64_t{1} << 30;
constexpr uint32_t kLargestFrame = 0xffffff;

class HugeRowPeer {
 public:
  HugeRowPeer() : listener_(listen_on_loopback(16, "hostile MariaDB peer")) {
    server_ = std::thread([this] { serve(); });
  }
  ~HugeRowPeer() {
    stop_ = true;
    ::shutdown(listener_.fd, SHUT_RDWR);
    ::close(listener_.fd);
    server_.join();
    for (auto& t : sessions_) t.join();
  }
  uint16_t port() const { return listener_.port; }
  int queries() const { return queries_.load(); }

 private:
  void serve() {
    while (!stop_) {
      const int fd = accept_within(listener_.fd, 100);
      if (fd >= 0) sessions_.emplace_back([this, fd] { session(fd); });
    }
  }
  static bool send_all(int fd, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  static std::string frame(const std::string& payload, uint8_t seq) {
    std::string out;
    const auto n = static_cast<uint32_t>(payload.size());
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>((n >> 16) & 0xff);
    out += static_cast<char>(seq);
    return out + payload;
  }
  static std::string le(uint64_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  }
  static std::string lenenc(const std::string& s) { return static_cast<char>(s.size()) + s; }
  // One client packet's payload; false when the client went.
  static bool read_packet(int fd, std::string& payload) {
    unsigned char head[4];
    for (std::size_t got = 0; got < 4;) {
      const ssize_t n = ::recv(fd, head + got, 4 - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    const std::size_t length = head[0] | (head[1] << 8) | (head[2] << 16);
    payload.assign(length, '\0');
    for (std::size_t got = 0; got < length;) {
      const ssize_t n = ::recv(fd, payload.data() + got, length - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  void session(int fd) {
    // Protocol 10 greeting: a MariaDB version, 20 bytes of scramble, mysql_native_password.
    const uint32_t caps = 0x1 | 0x2 | 0x4 | 0x8 | 0x200 | 0x2000 | 0x8000 | 0x20000 | 0x40000 | 0x80000;
    std::string greeting = "\x0a" + std::string("5.5.5-10.11.0-MariaDB") + '\0' + le(7, 4) + "abcdefgh" + '\0' +
                           le(caps & 0xffff, 2) + "\x2d" + le(2, 2) + le(caps >> 16, 2) + "\x15" +
                           std::string(10, '\0') + "ijklmnopqrst" + '\0' + "mysql_native_password" + '\0';
    std::string payload;
    const std::string ok = std::string("\x00\x00\x00", 3) + le(2, 2) + le(0, 2);
    if (!send_all(fd, frame(greeting, 0)) || !read_packet(fd, payload) || !send_all(fd, frame(ok, 2))) {
      ::close(fd);
      return;
    }
    while (!stop_ && read_packet(fd, payload)) {
      if (payload.empty() || payload[0] == 0x01) break;  // COM_QUIT
      if (payload[0] != 0x03) {                          // only queries get the row
        send_all(fd, frame(ok, 1));
        continue;
      }
      ++queries_;
      // One LONGTEXT column, then its row: a length of 1 GiB, framed in pieces of 16 MiB - 1.
      const std::string column = lenenc("def") + lenenc("") + lenenc("t") + lenenc("t") + lenenc("v") +
                                 lenenc("v") + "\x0c" + le(45, 2) + le(0xffffffff, 4) + "\xfc" + le(0, 2) +
                                 std::string(3, '\0');
      const std::string eof = "\xfe" + le(0, 2) + le(2, 2);
      uint8_t seq = 1;
      if (!send_all(fd, frame("\x01", seq++)) || !send_all(fd, frame(column, seq++)) || !send_all(fd, frame(eof, seq++))) break;
      const std::string row_head = "\xfe" + le(kRowBytes, 8);
      const uint64_t total = row_head.size() + kRowBytes;
      const std::string piece(kLargestFrame, 'x');
      bool gone = false;
      for (uint64_t sent = 0; sent < total && !gone;) {
        const uint64_t n = std::min<uint64_t>(kLargestFrame, total - sent);
        std::string body = sent == 0 ? row_head + piece.substr(0, n - row_head.size()) : piece.substr(0, n);
        std::string head = frame("", seq++);
        head[0] = static_cast<char>(n & 0xff);
        head[1] = static_cast<char>((n >> 8) & 0xff);
        head[2] = static_cast<char>((n >> 16) & 0xff);
        gone = !send_all(fd, head) || !send_all(fd, body);
        sent += n;
        if (n == kLargestFrame && sent == total) gone = gone || !send_all(fd, frame("", seq++));
      }
      if (gone) break;
      if (!send_all(fd, frame(eof, seq++))) break;
    }
    ::close(fd);
  }

  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread server_;
  std::vector<std::thread> sessions_;
};

// A read that meets the 1 GiB row ends there (the connection's check is such a read), and three
// at once do too: the bridge's peak grows by less than 200 MiB, where taking the row in would
// cost a GiB each.
TEST(MariadbHostilePeer, AHugeRowEndsTheReadAtTheClientsBound) {
  HugeRowPeer peer;
  TempDir dir;
  BridgeProcess bridge(BridgeProcess::Options{dir.path() / "home", dir.path() / "data",
                                              {{"TESSARY_VAULT", "file"}, {"ASAN_OPTIONS", asan_options_without_quarantine()}}});
  const Json input = {{"source", "mariadb"}, {"host", "127.0.0.1"}, {"port", peer.port()}, {"database", "shop"},
                      {"user", "u"},         {"password", "p"},      {"tls", false},       {"caCertificate", nullptr},
                      {"ssh", nullptr},      {"clientIdentity", nullptr}, {"readOnly", false}, {"managedProfile", nullptr}};
  bridge.call("app_info");
  // The peak from here on, above the bridge's size now (the address checker's shadow included).
  const std::string proc = "/proc/" + std::to_string(bridge.pid());
  std::ofstream(proc + "/clear_refs") << "5";
  int64_t before = -1;
  {
    std::ifstream in(proc + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmRSS:", 0) == 0) before = std::stoll(line.substr(6));
  }
  ASSERT_GT(before, 0);
  Json one = bridge.call("connect_postgres", {{"input", input}}, 120s);
  EXPECT_TRUE(one.contains("err")) << one.dump().substr(0, 300);
  std::vector<int> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(bridge.send("connect_postgres", {{"input", input}}));
  for (int id : ids) {
    Json r = bridge.reply(id, 120s);
    EXPECT_TRUE(r.contains("err")) << r.dump().substr(0, 300);
  }
  EXPECT_GE(peer.queries(), 4);
  const int64_t grown = peak_kib_of_process(bridge.pid()) - before;
  std::printf("bridge peak growth over the four reads: %lld MiB\n", static_cast<long long>(grown / 1024));
  EXPECT_LT(grown, 200 * 1024);
}

}  // namespace hostile_mysql

// A small PostgreSQL server on loopback that speaks protocol 3.0 (trust login, no TLS) and answers
// every statement from a script, so that a test can make it say what no real server says: a
// statement described with more columns than its rows carry, or ROLLBACK as the answer to COMMIT.
//
// Simple queries are split at semicolons: SHOW transaction_read_only answers "on", BEGIN, SET,
// COMMIT and ROLLBACK answer their tags (COMMIT the script's tag), anything else the script's rows.
// Extended-protocol statements answer Parse, Bind, Close and Sync as a server does; a statement
// is described with `described` columns, a portal with `sent` columns, and each row carries
// `row_width` values (1, 2, 3, ...). A cancel request is read and dropped.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback_listener.hpp"

namespace tessary::testing {

struct ServerScript {
  int described = 2;  // columns of a statement's description (int4 each, named c1, c2, ...)
  int sent = 2;       // columns of a portal's description, which its rows are read by
  int row_width = 2;  // values in each row
  int rows = 1;
  std::string_view commit_tag = "COMMIT";  // always a literal
};

class ScriptedPgServer {
 public:
  explicit ScriptedPgServer(ServerScript script)
      : script_(std::move(script)), listener_(listen_on_loopback(16, "scripted server")) {
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptedPgServer() {
    stop_ = true;
    ::shutdown(listener_.fd, SHUT_RDWR);
    accepter_.join();
    std::lock_guard lock(mu_);
    for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : sessions_) t.join();
    for (int c : clients_) ::close(c);
    ::close(listener_.fd);
  }
  ScriptedPgServer(const ScriptedPgServer&) = delete;
  ScriptedPgServer& operator=(const ScriptedPgServer&) = delete;

  uint16_t port() const { return listener_.port; }

 private:
  void accept_loop() {
    while (!stop_) {
      const int c = accept_within(listener_.fd, 100);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      clients_.push_back(c);
      sessions_.emplace_back([this, c] { serve(c); });
    }
  }

  static bool read_exact(int fd, char* out, size_t n) {
    while (n > 0) {
      ssize_t got = ::recv(fd, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  static uint32_t be32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
  }

  // One backend message: its type, then its length (itself included) and body.
  struct Out {
    std::string bytes;
    void put32(uint32_t v) {
      v = htonl(v);
      bytes.append(reinterpret_cast<const char*>(&v), 4);
    }
    void put16(uint16_t v) {
      v = htons(v);
      bytes.append(reinterpret_cast<const char*>(&v), 2);
    }
    void message(char type, const std::string& body) {
      bytes.push_back(type);
      put32(static_cast<uint32_t>(body.size() + 4));
      bytes += body;
    }
  };
  static std::string cstr(std::string_view s) { return std::string(s) + '\0'; }
  static std::string u32(uint32_t v) {
    Out o;
    o.put32(v);
    return o.bytes;
  }
  static std::string u16(uint16_t v) {
    Out o;
    o.put16(v);
    return o.bytes;
  }

  static void row_description(Out& out, int columns) {
    std::string body = u16(static_cast<uint16_t>(columns));
    for (int i = 0; i < columns; ++i) {
      body += cstr("c" + std::to_string(i + 1));
      body += u32(0) + u16(0) + u32(23) + u16(4) + u32(0xFFFFFFFF) + u16(0);
    }
    out.message('T', body);
  }
  void data_rows(Out& out) const {
    for (int r = 0; r < script_.rows; ++r) {
      std::string body = u16(static_cast<uint16_t>(script_.row_width));
      for (int i = 0; i < script_.row_width; ++i) {
        const std::string v = std::to_string(i + 1);
        body += u32(static_cast<uint32_t>(v.size())) + v;
      }
      out.message('D', body);
    }
    out.message('C', cstr("SELECT " + std::to_string(script_.rows)));
  }

  static std::string upper_word(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return "";
    size_t e = s.find_first_of(" \t\r\n", b);
    std::string w(s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return w;
  }

  void simple_query(Out& out, std::string_view text, char& status) const {
    size_t at = 0;
    while (at <= text.size()) {
      size_t end = text.find(';', at);
      std::string_view piece = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
      at = end == std::string_view::npos ? text.size() + 1 : end + 1;
      const std::string word = upper_word(piece);
      if (word.empty()) continue;
      if (word == "SHOW") {
        out.message('T', u16(1) + cstr("setting") + u32(0) + u16(0) + u32(25) + u16(0xFFFF) +
                             u32(0xFFFFFFFF) + u16(0));
        out.message('D', u16(1) + u32(2) + "on");
        out.message('C', cstr("SHOW"));
      } else if (word == "BEGIN" || word == "START") {
        status = 'T';
        out.message('C', cstr("BEGIN"));
      } else if (word == "COMMIT" || word == "END") {
        status = 'I';
        out.message('C', cstr(script_.commit_tag));
      } else if (word == "ROLLBACK" || word == "ABORT") {
        status = 'I';
        out.message('C', cstr("ROLLBACK"));
      } else if (word == "SET" || word == "RESET") {
        out.message('C', cstr("SET"));
      } else {
        row_description(out, script_.sent);
        data_rows(out);
      }
    }
  }

  void serve(int c) {
    char head[8];
    // Startup, after any number of SSL or GSS requests (both declined).
    while (true) {
      if (!read_exact(c, head, 8)) return;
      const uint32_t len = be32(head), code = be32(head + 4);
      if (len < 8 || len > 10000) return;
      std::string rest(len - 8, '\0');
      if (!read_exact(c, rest.data(), rest.size())) return;
      if (code == 80877103 || code == 80877104) {
        if (::send(c, "N", 1, MSG_NOSIGNAL) != 1) return;
        continue;
      }
      if (code == 80877102) return;  // a cancel request: nothing runs here to stop
      break;
    }
    Out out;
    out.message('R', u32(0));
    for (auto [k, v] : {std::pair{"server_version", "15.0"}, {"server_encoding", "UTF8"},
                        {"client_encoding", "UTF8"}, {"standard_conforming_strings", "on"},
                        {"integer_datetimes", "on"}, {"DateStyle", "ISO, MDY"}}) {
      out.message('S', cstr(k) + cstr(v));
    }
    out.message('K', u32(4242) + u32(99));
    char status = 'I';
    out.message('Z', std::string(1, status));
    if (!flush(c, out)) return;
    while (true) {
      char type;
      if (!read_exact(c, &type, 1) || !read_exact(c, head, 4)) return;
      const uint32_t len = be32(head);
      if (len < 4 || len > (1u << 24)) return;
      std::string body(len - 4, '\0');
      if (!read_exact(c, body.data(), body.size())) return;
      switch (type) {
        case 'Q':
          simple_query(out, std::string_view(body.c_str()), status);
          out.message('Z', std::string(1, status));
          break;
        case 'P':
          out.message('1', "");
          break;
        case 'B':
          out.message('2', "");
          break;
        case 'D':
          if (!body.empty() && body[0] == 'S') {
            out.message('t', u16(0));
            row_description(out, script_.described);
          } else {
            row_description(out, script_.sent);
          }
          break;
        case 'E':
          data_rows(out);
          break;
        case 'C':
          out.message('3', "");
          break;
        case 'S':
          out.message('Z', std::string(1, status));
          break;
        case 'H':
          break;
        case 'X':
          return;
        default:
          return;
      }
      if (!flush(c, out)) return;
    }
  }

  static bool flush(int c, Out& out) {
    size_t at = 0;
    while (at < out.bytes.size()) {
      ssize_t n = ::send(c, out.bytes.data() + at, out.bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    out.bytes.clear();
    return true;
  }

  ServerScript script_;
  const LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> clients_;
  std::vector<std::thread> sessions_;
};

}  // namespace tessary::testing

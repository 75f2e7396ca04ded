#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "mcp/activity.hpp"
#include "mcp/mcp_state.hpp"
#include "mcp/server/mcp_server.hpp"
#include "connections/registry.hpp"
#include "runtime/clock.hpp"
#include "support/temp_dir.hpp"
#include "workspace/workspace.hpp"

using namespace tessary;

namespace {

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the raw request and reads the whole answer (the server closes after it).
std::string raw_exchange(uint16_t port, const std::string& request) {
  int fd = connect_loopback(port);
  if (fd < 0) return "";
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

int status_of(const std::string& response) {
  if (response.size() < 12) return 0;
  return std::stoi(response.substr(9, 3));
}

std::string body_of(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Server {
  tessary::testing::TempDir dir;
  std::shared_ptr<mcp::McpState> state;
  uint16_t port = free_port();
  std::string host;
  Server() {
    auto store = workspace::open_workspace_db(dir / "workspace.sqlite").value();
    state = mcp::load_mcp_config(connections::ConnectionRegistry::create(store)).value();
    EXPECT_TRUE(mcp::mcp_start(state, port));
    host = "127.0.0.1:" + std::to_string(port);
  }
  ~Server() { mcp::mcp_stop(*state); }
  std::string request(const std::string& method, const std::string& path, const std::string& headers,
                      const std::string& body = "") {
    std::string text = method + " " + path + " HTTP/1.1\r\n" + headers + "Connection: close\r\n";
    if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return raw_exchange(port, text + "\r\n" + body);
  }
  std::string post(const std::string& body, const std::string& extra = "") {
    return request("POST", "/mcp",
                   "Host: " + host + "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n" + extra,
                   body);
  }
};

const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

std::string session_of(const std::string& response) {
  auto at = response.find("Mcp-Session-Id: ");
  if (at == std::string::npos) return "";
  return response.substr(at + 16, response.find("\r\n", at) - at - 16);
}

}  // namespace

TEST(McpEndpoint, StartFailuresAndRestart) {
  Server s;
  EXPECT_EQ(mcp::mcp_start(s.state, 1023).error(), "Choose a port from 1024 to 65535.");
  EXPECT_EQ(mcp::mcp_start(s.state, 0).error(), "Choose a port from 1024 to 65535.");
  EXPECT_EQ(mcp::mcp_start(s.state, s.port).error(), "MCP is already running. Stop it before changing ports.");
  mcp::mcp_stop(*s.state);
  EXPECT_NE(mcp::mcp_status(*s.state)->find(R"("port":null)"), std::string::npos);
  // Another program holds the port of the stopped server's successor.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint16_t taken = free_port();
  a.sin_port = htons(taken);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  EXPECT_EQ(mcp::mcp_start(s.state, taken).error(), "Port unavailable. Choose another port and retry.");
  EXPECT_NE(mcp::mcp_status(*s.state)->find(R"("port":null)"), std::string::npos);
  ::close(holder);
  EXPECT_TRUE(mcp::mcp_start(s.state, s.port));
  EXPECT_EQ(status_of(s.post(kInitialize)), 200);
}

TEST(McpEndpoint, RequestScreenAndHostCheck) {
  Server s;
  std::string host = "Host: " + s.host + "\r\n";
  struct Case {
    std::string method, path, headers;
    int status;
  } cases[] = {
      {"OPTIONS", "/mcp", host, 405},
      {"HEAD", "/mcp", host, 405},
      {"PUT", "/mcp", host + "Origin: http://evil.example\r\n", 405},
      {"PUT", "/x", host, 405},
      {"POST", "/mcp", host + host + "Origin: null\r\n", 400},
      {"GET", "/mcp", host + host, 400},
      {"POST", "/mcp", host + "mcp-method: a\r\nMCP-METHOD: b\r\n", 400},
      {"POST", "/mcp", host + "Mcp-Protocol-Version: 2025-11-25\r\nmcp-protocol-version: 2025-11-25\r\n", 400},
      {"POST", "/mcp", host + "Origin: null\r\n", 403},
      {"GET", "/x", host, 404},
      {"GET", "/x", host + "Origin: http://127.0.0.1\r\n", 403},
      {"POST", "/mcp", "Host: localhost:" + std::to_string(s.port) + "\r\n", 403},
      {"POST", "/mcp", "Host: [::1]:" + std::to_string(s.port) + "\r\n", 403},
      {"POST", "/mcp", "Host: rebind.example:" + std::to_string(s.port) + "\r\n", 403},
      {"POST", "/mcp/below", "Host: 127.0.0.1\r\n", 403},
  };
  for (const auto& c : cases) {
    auto r = s.request(c.method, c.path, c.headers, c.method == "POST" ? kInitialize : "");
    EXPECT_EQ(status_of(r), c.status) << c.method << " " << c.path << " " << c.headers;
    if (c.status != 403 || c.headers.find("Origin") != std::string::npos) {
      EXPECT_EQ(body_of(r), "") << c.method;
    }
  }
  std::string big(131'073, ' ');
  auto too_large = s.post(big);
  EXPECT_EQ(status_of(too_large), 413);
  EXPECT_EQ(body_of(too_large), "Payload Too Large: request body exceeds 131072 bytes");
  std::string at_limit = std::string(kInitialize) + std::string(131'072 - std::strlen(kInitialize), ' ');
  EXPECT_EQ(status_of(s.post(at_limit)), 200);
  // None of the refused requests reached a tool.
  EXPECT_NE(mcp::mcp_status(*s.state)->find(R"("activity":[])"), std::string::npos);
}

TEST(McpEndpoint, PeerOfAnotherUserIsRefused) {
  Server s;
  ASSERT_EQ(::getuid(), 0u) << "the peer check test switches a child process to the user nobody";
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    std::string r = raw_exchange(s.port, "POST /mcp HTTP/1.1\r\nHost: " + s.host +
                                          "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    _exit(status_of(r) == 403 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(status_of(s.post(kInitialize)), 200);
}

TEST(McpEndpoint, SessionsAndTransportErrors) {
  Server s;
  auto init = s.post(kInitialize);
  ASSERT_EQ(status_of(init), 200);
  std::string id = session_of(init);
  ASSERT_EQ(id.size(), 36u);
  EXPECT_NE(body_of(init).find(R"("protocolVersion":"2025-11-25")"), std::string::npos);
  const char* list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  EXPECT_EQ(status_of(s.post(list)), 400);
  EXPECT_EQ(status_of(s.post(list, "Mcp-Session-Id: 00000000-0000-4000-8000-000000000000\r\n")), 404);
  EXPECT_EQ(status_of(s.post(list, "Mcp-Session-Id: " + id + "\r\nMCP-Protocol-Version: 2024-01-01\r\n")), 400);
  auto listed = s.post(list, "Mcp-Session-Id: " + id + "\r\nMCP-Protocol-Version: 2025-11-25\r\n");
  EXPECT_EQ(status_of(listed), 200);
  EXPECT_NE(body_of(listed).find(R"("name":"count_rows")"), std::string::npos);
  EXPECT_EQ(status_of(s.post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "Mcp-Session-Id: " + id + "\r\n")), 202);
  auto garbage = s.post("{nope", "Mcp-Session-Id: " + id + "\r\n");
  EXPECT_NE(body_of(garbage).find(R"("code":-32700)"), std::string::npos);
  // An event stream of its own when the client takes only that.
  auto sse = s.request("POST", "/mcp", "Host: " + s.host + "\r\nAccept: text/event-stream\r\nMcp-Session-Id: " + id + "\r\n", list);
  EXPECT_NE(sse.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_EQ(body_of(sse).rfind("event: message\ndata: {", 0), 0u);
  // A first request with the 2026 _meta members opens a session without initialize.
  auto meta = s.post(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})");
  EXPECT_EQ(status_of(meta), 200);
  EXPECT_EQ(session_of(meta).size(), 36u);
  EXPECT_NE(body_of(meta).find(R"("resultType":"complete")"), std::string::npos);
  EXPECT_EQ(status_of(s.request("DELETE", "/mcp", "Host: " + s.host + "\r\nMcp-Session-Id: " + id + "\r\n")), 200);
  EXPECT_EQ(status_of(s.post(list, "Mcp-Session-Id: " + id + "\r\n")), 404);
}

TEST(McpEndpoint, QuietStreamEndsWithTheSession) {
  Server s;
  std::string id = session_of(s.post(kInitialize));
  int fd = connect_loopback(s.port);
  std::string get = "GET /mcp HTTP/1.1\r\nHost: " + s.host + "\r\nAccept: text/event-stream\r\nMcp-Session-Id: " + id + "\r\n\r\n";
  ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  char buf[1024];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(status_of(std::string(buf, static_cast<size_t>(n))), 200);
  EXPECT_EQ(status_of(s.request("DELETE", "/mcp", "Host: " + s.host + "\r\nMcp-Session-Id: " + id + "\r\n")), 200);
  // The stream closes once its session is gone.
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
  }
  EXPECT_EQ(n, 0);
  ::close(fd);
}

TEST(McpEndpoint, SessionsExpireWhenSilent) {
  Server s;
  std::string waiting = session_of(s.post(kInitialize));
  std::string ready = session_of(s.post(kInitialize));
  ASSERT_EQ(status_of(s.post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "Mcp-Session-Id: " + ready + "\r\n")), 202);
  const char* list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  runtime::test_clock::set_speed(100);
  // 60 s without notifications/initialized closes the first; the second lives until 300 s idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(status_of(s.post(list, "Mcp-Session-Id: " + waiting + "\r\n")), 404);
  EXPECT_EQ(status_of(s.post(list, "Mcp-Session-Id: " + ready + "\r\n")), 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  runtime::test_clock::set_speed(1);
  EXPECT_EQ(status_of(s.post(list, "Mcp-Session-Id: " + ready + "\r\n")), 404);
}

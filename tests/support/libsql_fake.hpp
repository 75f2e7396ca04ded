// An in-test libSQL pipeline server: HTTPS on a loopback port (test CA made at run time) in
// front of a real SQLite database file. A describe answers is_readonly from the prepared
// statement's read-only flag and params from its parameter count; an execute answers the real
// rows with their declared types; an SQLite error answers an error result with the primary
// result code's name ("SQLITE_ERROR", "SQLITE_BUSY", ...). Every request is recorded. Tests can
// replace any answer, or stall it until the client hangs up.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/https_server.hpp"

namespace tessary::testing {

struct LibsqlReply {
  using Framing = CannedResponse::Framing;
  int status = 200;
  std::string body{};
  Framing framing = Framing::kContentLength;
  std::vector<std::pair<std::string, std::string>> headers{};
  bool stall = false;  // answer nothing; wait for the client to close the connection
};

struct LibsqlSeen {
  std::string type;  // "describe", "execute", or "" for a body that is no pipeline
  SeenRequest request;
};

class LibsqlFakeServer {
 public:
  // The caller's request type and the whole request; nullopt keeps the SQLite answer.
  using Override = std::function<std::optional<LibsqlReply>(const std::string& type, const SeenRequest&)>;

  explicit LibsqlFakeServer(std::string database_path,
                            std::vector<std::string> dns_names = {"localhost", "libsql.tessary.test"});
  ~LibsqlFakeServer();
  LibsqlFakeServer(const LibsqlFakeServer&) = delete;
  LibsqlFakeServer& operator=(const LibsqlFakeServer&) = delete;

  int port() const { return server_->port(); }
  const std::string& ca_pem() const { return certs_.ca_pem; }
  void set_override(Override o);
  // Blobs written without "=" padding.
  void set_unpadded_blobs(bool on) { unpadded_blobs_ = on; }

  std::vector<LibsqlSeen> seen() const;
  size_t count(const std::string& type) const;
  // Connections that a stalled answer saw closed by the client.
  int closed_while_stalled() const { return server_->closed_while_stalled(); }
  int stalled() const { return server_->stalled(); }

  // The SQLite answer for one pipeline body (also used by tests that need no socket).
  LibsqlReply answer(const std::string& body) const;

 private:
  CannedResponse respond(const SeenRequest& req);

  std::string database_path_;
  TestCertificates certs_;
  std::atomic<bool> unpadded_blobs_{false};
  mutable std::mutex mutex_;
  Override override_;
  std::vector<LibsqlSeen> seen_;
  // Last: its workers call respond(), so it stops before the members above go.
  std::unique_ptr<TestHttpsServer> server_;
};

}  // namespace tessary::testing

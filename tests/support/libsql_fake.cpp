#include "support/libsql_fake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace tessary::testing {

namespace {

using Json = nlohmann::ordered_json;

std::string base64(const unsigned char* data, size_t n, bool padded) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (n - i == 1) {
    uint32_t v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (padded) out += "==";
  } else if (n - i == 2) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    if (padded) out += '=';
  }
  return out;
}

std::string code_name(int code) {
  switch (code & 0xFF) {
    case SQLITE_BUSY: return "SQLITE_BUSY";
    case SQLITE_LOCKED: return "SQLITE_LOCKED";
    case SQLITE_AUTH: return "SQLITE_AUTH";
    case SQLITE_CONSTRAINT: return "SQLITE_CONSTRAINT";
    case SQLITE_READONLY: return "SQLITE_READONLY";
    default: return "SQLITE_ERROR";
  }
}

Json error_result(sqlite3* db) {
  return Json{{"type", "error"},
              {"error", {{"message", sqlite3_errmsg(db)}, {"code", code_name(sqlite3_extended_errcode(db))}}}};
}

Json pipeline(Json first) {
  return Json{{"baton", nullptr},
              {"base_url", nullptr},
              {"results", Json::array({std::move(first), Json{{"type", "ok"}, {"response", {{"type", "close"}}}}})}};
}

struct Db {
  sqlite3* db = nullptr;
  explicit Db(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("libsql fake: cannot open " + path);
    sqlite3_busy_timeout(db, 0);
  }
  ~Db() { sqlite3_close(db); }
};

Json run_describe(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return error_result(db);
  Json params = Json::array();
  for (int i = 0; i < sqlite3_bind_parameter_count(st); ++i) params.push_back({{"name", nullptr}});
  Json out{{"type", "ok"},
           {"response",
            {{"type", "describe"},
             {"result", {{"params", params}, {"cols", Json::array()}, {"is_explain", false},
                         {"is_readonly", sqlite3_stmt_readonly(st) != 0}}}}}};
  sqlite3_finalize(st);
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// The execute answer, written by hand: the fake must not be the slow part of a benchmark.
// Returns the whole pipeline body, or nullopt with `error` set to the error result.
std::optional<std::string> run_execute(sqlite3* db, const std::string& sql, bool padded, Json& error) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    error = error_result(db);
    return std::nullopt;
  }
  std::string out = R"({"baton":null,"base_url":null,"results":[{"type":"ok","response":{"type":"execute","result":{"cols":[)";
  const int n = sqlite3_column_count(st);
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    out += R"({"name":)";
    append_json_string(out, sqlite3_column_name(st, i));
    out += R"(,"decltype":)";
    if (const char* decl = sqlite3_column_decltype(st, i)) append_json_string(out, decl);
    else out += "null";
    out += '}';
  }
  out += R"(],"rows":[)";
  int rc;
  bool first_row = true;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    out += first_row ? "[" : ",[";
    first_row = false;
    for (int i = 0; i < n; ++i) {
      if (i) out += ',';
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER:
          out += R"({"type":"integer","value":")" + std::to_string(sqlite3_column_int64(st, i)) + "\"}";
          break;
        case SQLITE_FLOAT: {
          char buf[64];
          auto [p, ec] = std::to_chars(buf, buf + sizeof buf, sqlite3_column_double(st, i));
          out += R"({"type":"float","value":)" + std::string(buf, p) + "}";
          break;
        }
        case SQLITE_TEXT:
          out += R"({"type":"text","value":)";
          append_json_string(out, std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                                                   static_cast<size_t>(sqlite3_column_bytes(st, i))));
          out += '}';
          break;
        case SQLITE_BLOB: {
          auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
          out += R"({"type":"blob","base64":")" +
                 base64(data, static_cast<size_t>(sqlite3_column_bytes(st, i)), padded) + "\"}";
          break;
        }
        default:
          out += R"({"type":"null"})";
      }
    }
    out += ']';
  }
  if (rc != SQLITE_DONE) {
    error = error_result(db);
    sqlite3_finalize(st);
    return std::nullopt;
  }
  sqlite3_finalize(st);
  out += R"(],"affected_row_count":0,"last_insert_rowid":null}}},{"type":"ok","response":{"type":"close"}}]})";
  return out;
}

std::string request_type(const std::string& body) {
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.contains("requests") || !j["requests"].is_array() || j["requests"].empty()) return "";
  return j["requests"][0].value("type", "");
}

bool write_all(SSL* ssl, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    int n = SSL_write(ssl, data.data() + off, static_cast<int>(std::min<size_t>(data.size() - off, 1 << 20)));
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("libsql fake: ") + what);
}

}  // namespace

LibsqlFakeServer::LibsqlFakeServer(std::string database_path, std::vector<std::string> dns_names)
    : database_path_(std::move(database_path)), certs_(make_test_certificates(dns_names)) {
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  check(ctx != nullptr, "SSL_CTX_new");
  ctx_ = ctx;
  BIO* cb = BIO_new_mem_buf(certs_.server_cert_pem.data(), static_cast<int>(certs_.server_cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO* kb = BIO_new_mem_buf(certs_.server_key_pem.data(), static_cast<int>(certs_.server_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  check(cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1,
        "server identity");
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  BIO_free(kb);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(listen_fd_, 64) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LibsqlFakeServer::~LibsqlFakeServer() {
  stopping_ = true;
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void LibsqlFakeServer::set_override(Override o) {
  std::lock_guard lock(mutex_);
  override_ = std::move(o);
}

std::vector<LibsqlSeen> LibsqlFakeServer::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

size_t LibsqlFakeServer::count(const std::string& type) const {
  size_t n = 0;
  for (const auto& s : seen())
    if (s.type == type) ++n;
  return n;
}

LibsqlReply LibsqlFakeServer::answer(const std::string& body) const {
  LibsqlReply reply;
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.contains("requests") || !j["requests"].is_array() || j["requests"].size() != 2) {
    reply.status = 400;
    reply.body = "bad pipeline";
    return reply;
  }
  const Json& req = j["requests"][0];
  Db db(database_path_);
  Json first;
  std::string type = req.value("type", "");
  if (type == "describe") {
    first = run_describe(db.db, req.value("sql", ""));
  } else if (type == "execute") {
    auto body_text = run_execute(db.db, req["stmt"].value("sql", ""), !unpadded_blobs_.load(), first);
    if (body_text) {
      reply.body = std::move(*body_text);
      return reply;
    }
  } else {
    reply.status = 400;
    return reply;
  }
  reply.body = pipeline(std::move(first)).dump();
  return reply;
}

void LibsqlFakeServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void LibsqlFakeServer::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  auto finish = [&] {
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  };
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (SSL_accept(ssl) != 1) return finish();

  std::string in;
  char buf[16384];
  size_t header_end;
  while ((header_end = in.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return finish();
    in.append(buf, static_cast<size_t>(n));
  }
  SeenRequest req;
  std::string head = in.substr(0, header_end);
  std::string rest = in.substr(header_end + 4);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.find(' ', sp1 + 1);
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      req.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
    }
    pos = end + 2;
  }
  size_t want = 0;
  if (auto cl = req.header("Content-Length"); !cl.empty()) want = std::stoul(cl);
  while (rest.size() < want) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    rest.append(buf, static_cast<size_t>(n));
  }
  req.body = rest;
  const std::string type = request_type(req.body);
  Override o;
  {
    std::lock_guard lock(mutex_);
    seen_.push_back({type, req});
    o = override_;
  }
  std::optional<LibsqlReply> custom = o ? o(type, req) : std::nullopt;
  LibsqlReply reply = custom ? std::move(*custom) : answer(req.body);

  if (reply.stall) {
    ++stalled_;
    // Wait for the client to hang up (or the server to stop); nothing is ever answered.
    while (!stopping_) {
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        ++closed_while_stalled_;
        break;
      }
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        ++closed_while_stalled_;
        break;
      }
    }
    return finish();
  }

  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  out += "Content-Type: application/json\r\n";
  if (reply.framing == LibsqlReply::Framing::kContentLength)
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  else if (reply.framing == LibsqlReply::Framing::kChunked)
    out += "Transfer-Encoding: chunked\r\n";
  out += "Connection: close\r\n\r\n";
  if (!write_all(ssl, out)) return finish();
  if (reply.framing == LibsqlReply::Framing::kChunked) {
    const size_t piece = 1 << 20;
    for (size_t off = 0; off < reply.body.size(); off += piece) {
      std::string part = reply.body.substr(off, piece);
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", part.size());
      if (!write_all(ssl, size_line + part + "\r\n")) return finish();
    }
    write_all(ssl, "0\r\n\r\n");
  } else {
    write_all(ssl, reply.body);
  }
  finish();
}

}  // namespace tessary::testing

#include "support/libsql_fake.hpp"

#include <sqlite3.h>

#include <charconv>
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

}  // namespace

LibsqlFakeServer::LibsqlFakeServer(std::string database_path, std::vector<std::string> dns_names)
    : database_path_(std::move(database_path)),
      certs_(make_test_certificates(dns_names)),
      server_(std::make_unique<TestHttpsServer>(certs_, [this](const SeenRequest& req) { return respond(req); })) {}

LibsqlFakeServer::~LibsqlFakeServer() { server_.reset(); }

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

CannedResponse LibsqlFakeServer::respond(const SeenRequest& req) {
  const std::string type = request_type(req.body);
  Override o;
  {
    std::lock_guard lock(mutex_);
    seen_.push_back({type, req});
    o = override_;
  }
  std::optional<LibsqlReply> custom = o ? o(type, req) : std::nullopt;
  LibsqlReply reply = custom ? std::move(*custom) : answer(req.body);

  CannedResponse out;
  out.stall = reply.stall;
  out.status = reply.status;
  out.headers = std::move(reply.headers);
  out.headers.emplace_back("Content-Type", "application/json");
  out.framing = reply.framing;
  if (reply.framing == LibsqlReply::Framing::kChunked) {
    // A large answer goes out as several chunks, so that clients meet chunk boundaries.
    const size_t piece = 1 << 20;
    for (size_t off = 0; off < reply.body.size(); off += piece) out.chunks.push_back(reply.body.substr(off, piece));
  } else {
    out.chunks.push_back(std::move(reply.body));
  }
  return out;
}

}  // namespace tessary::testing

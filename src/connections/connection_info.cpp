#include "connections/connection_info.hpp"

#include <arpa/inet.h>
#include <openssl/sha.h>

#include "connections/registry.hpp"
#include "wire/writer.hpp"

namespace tessary::connections {

using wire::Source;

ConnectionCapabilities capabilities_for(Source s, bool read_only) {
  ConnectionCapabilities c;
  const std::string name(wire::source_display_name(s));
  if (read_only) {
    c.write = false;
    c.write_reason =
        "This connection is read-only. Turn off Read-only in its connection settings before making "
        "changes.";
  } else if (wire::is_always_read_only(s)) {
    c.write = false;
    c.write_reason = name + " connections are read-only.";
  }
  static constexpr std::string_view kAnalyze =
      "Actual execution plans currently support PostgreSQL only.";
  switch (s) {
    case Source::kPostgres:
      break;
    case Source::kMysql:
    case Source::kMariadb:
    case Source::kSqlite:
    case Source::kMongodb:
    case Source::kOracle:
    case Source::kSqlserver:
    case Source::kDuckdb:
    case Source::kClickhouse:
      c.analyze = false;
      c.analyze_reason = std::string(kAnalyze);
      break;
    case Source::kLibsql:
    case Source::kRedis:
    case Source::kSnowflake:
    case Source::kBigquery:
    case Source::kRedshift:
    case Source::kDynamodb:
    case Source::kDatabricks:
    case Source::kTrino:
    case Source::kElasticsearch:
    case Source::kOpensearch:
      c.plan = false;
      c.plan_reason = "Query plans are not yet supported for " + name + ".";
      c.analyze = false;
      c.analyze_reason = std::string(kAnalyze);
  }
  return c;
}

std::string write_capabilities_json(const ConnectionCapabilities& c) {
  std::string out;
  wire::Writer w(out);
  w.begin_object();
  w.key("read");
  w.boolean(c.read);
  w.key("write");
  w.boolean(c.write);
  if (c.write_reason) {
    w.key("writeReason");
    w.string(*c.write_reason);
  }
  w.key("plan");
  w.boolean(c.plan);
  if (c.plan_reason) {
    w.key("planReason");
    w.string(*c.plan_reason);
  }
  w.key("analyze");
  w.boolean(c.analyze);
  if (c.analyze_reason) {
    w.key("analyzeReason");
    w.string(*c.analyze_reason);
  }
  w.end_object();
  return out;
}

Result<ConnectionCapabilities> connection_capabilities_for(const ConnectionRegistry& registry,
                                                           std::string_view connection_id) {
  auto live = registry.get_live_connection(connection_id);
  if (!live) return fail(live.error());
  return capabilities_for((*live)->input.source, (*live)->input.read_only);
}

namespace {

bool is_ipv6(std::string_view host) {
  in6_addr addr{};
  std::string h(host);
  return inet_pton(AF_INET6, h.c_str(), &addr) == 1;
}

bool plain_host(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string describe_connection_error(Source source, std::string_view host, uint16_t port,
                                      std::string_view failure) {
  if (source == Source::kSqlite || source == Source::kDuckdb) {
    return "Tessary could not read the local database. Check that the file is still available.";
  }
  std::string endpoint;
  if (is_ipv6(host)) endpoint = fmt::format(" at [{}]:{}", host, port);
  else if (plain_host(host) && port != 0) endpoint = fmt::format(" at {}:{}", host, port);
  std::string_view guidance =
      "Check that the service or tunnel is reachable and review the connection settings in Tessary.";
  if (failure == "Connection check timed out.") {
    guidance = "Connection check timed out. Check the host, port, and tunnel if applicable.";
  } else if (source == Source::kPostgres) {
    if (failure.starts_with("PostgreSQL could not be reached at ") &&
        failure.find(". Connection refused.") != std::string_view::npos) {
      guidance = "Connection refused. Check whether PostgreSQL or the tunnel is listening.";
    } else if (failure.starts_with("Login denied.")) {
      guidance = "Login denied. Check the database credentials in Tessary.";
    } else if (failure.starts_with("The server's TLS certificate")) {
      guidance = "TLS verification failed. Check the hostname and trusted certificate.";
    }
  }
  return fmt::format("{} connection{}. {}", wire::source_display_name(source), endpoint, guidance);
}

std::string connection_key(const wire::ConnectionInput& in) {
  std::string key = fmt::format("{}:{}/{}/{}", in.host, in.port, in.database, in.user);
  if (in.source != Source::kPostgres) {
    key = fmt::format("{}:{}", wire::source_display_name(in.source), key);
  }
  if (!in.ssh && !in.client_identity) return key;
  std::string text;
  wire::Writer w(text);
  w.begin_object();
  w.key("ssh");
  if (in.ssh) {
    wire::Codec<wire::SshConfig>::write(w, *in.ssh);
  } else {
    w.null();
  }
  w.key("clientIdentityPath");
  if (in.client_identity) w.string(in.client_identity->path);
  else w.null();
  w.key("tls");
  w.boolean(in.tls);
  w.key("caCertificate");
  if (in.ca_certificate) w.string(*in.ca_certificate);
  else w.null();
  w.end_object();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  static const char* kHex = "0123456789abcdef";
  for (unsigned char b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0xF];
  }
  return key + ":transport:" + hex;
}

namespace {

std::optional<uint64_t> read_unsigned(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Unicode white space at either end (ASCII and the common multi-byte spaces).
std::string_view trim_unicode_space(std::string_view s) {
  auto lead = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (t.starts_with("\xC2\xA0") || t.starts_with("\xC2\x85")) return 2;
    if (t.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(t[1]) == 0x80) {
      unsigned char d = static_cast<unsigned char>(t[2]);
      if (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
    }
    if (t.starts_with("\xE3\x80\x80") || t.starts_with("\xE1\x9A\x80") ||
        t.starts_with("\xE2\x81\x9F")) {
      return 3;
    }
    return 0;
  };
  auto trail = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(t.back());
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (t.ends_with("\xC2\xA0") || t.ends_with("\xC2\x85")) return 2;
    if (t.size() >= 3) {
      std::string_view l = t.substr(t.size() - 3);
      if (static_cast<unsigned char>(l[0]) == 0xE2 && static_cast<unsigned char>(l[1]) == 0x80) {
        unsigned char d = static_cast<unsigned char>(l[2]);
        if (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
      }
      if (l == "\xE3\x80\x80" || l == "\xE1\x9A\x80" || l == "\xE2\x81\x9F") return 3;
    }
    return 0;
  };
  for (size_t n; (n = lead(s)) > 0;) s.remove_prefix(n);
  for (size_t n; (n = trail(s)) > 0;) s.remove_suffix(n);
  return s;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> is_sqlite_rowid_alias(const wire::Row& row) {
  if (row.size() < 5 || !row[0] || !row[1] || !row[4]) return std::nullopt;
  auto pk = read_unsigned(*row[4]);
  if (!pk || *pk != 1) return std::nullopt;
  if (!iequals_ascii(trim_unicode_space(*row[1]), "integer")) return std::nullopt;
  if (row.size() >= 6 && row[5] && *row[5] != "0") return std::nullopt;
  return *row[0];
}

std::vector<std::string> sqlite_rowid_alias_columns(const std::vector<wire::Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if (auto name = is_sqlite_rowid_alias(r)) out.push_back(std::move(*name));
  }
  return out;
}

}  // namespace tessary::connections

// Connection settings of the test MariaDB server (TLS with the test CA), and small helpers for
// tests that need tables of their own. The loopback bastion is test_bastion() of
// support/services.hpp.
#pragma once

#include <atomic>
#include <random>
#include <string>

#include "sources/mysql/mysql_session.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace tessary::testing {

inline wire::ConnectionInput mysql_input() {
  wire::ConnectionInput in;
  in.source = wire::Source::kMariadb;
  in.host = service_env("MARIADB_HOST");
  in.port = static_cast<uint16_t>(service_port("MARIADB_PORT"));
  in.database = service_env("MARIADB_DATABASE");
  in.user = service_env("MARIADB_USER");
  in.password = service_env("MARIADB_PASSWORD");
  in.tls = true;
  in.ca_certificate = read_file(service_env("TEST_CA_CERT"));
  return in;
}

inline wire::ConnectionInput mysql_admin_input() {
  auto in = mysql_input();
  in.user = service_env("MARIADB_ADMIN_USER");
  in.password = service_env("MARIADB_ADMIN_PASSWORD");
  return in;
}

// A table name no other test run uses.
inline std::string unique_name(const std::string& stem) {
  static std::atomic<int> n{0};
  std::random_device rd;
  return stem + "_" + std::to_string(rd() % 1000000) + "_" + std::to_string(n++);
}

// Runs statements the test built on a session of the test account; throws on failure.
inline void mysql_exec(const wire::ConnectionInput& in, const std::string& sql) {
  auto s = mysql::open_mysql_session(in);
  if (!s) throw std::runtime_error(s.error());
  if (auto r = mysql::run_mysql_statement(*s, sql); !r) throw std::runtime_error(r.error() + ": " + sql);
}

// The first cell of the first row of `sql`.
inline std::optional<std::string> mysql_scalar(const wire::ConnectionInput& in,
                                               const std::string& sql) {
  auto s = mysql::open_mysql_session(in);
  if (!s) throw std::runtime_error(s.error());
  auto r = mysql::mysql_query_rows(*s, sql, {}, 10, 1 << 20);
  if (!r) throw std::runtime_error(r.error());
  if (r->rows.empty()) return std::nullopt;
  return r->rows[0][0];
}

}  // namespace tessary::testing

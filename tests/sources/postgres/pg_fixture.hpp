// Connection settings of the test PostgreSQL server (TLS with the test CA, SCRAM), for the
// client's live tests; the loopback bastion is test_bastion() of support/services.hpp.
#pragma once

#include <string>

#include "sources/postgres/postgres_client.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace tessary::testing {

// The test role over verified TLS with the test CA.
inline wire::ConnectionInput pg_input() {
  wire::ConnectionInput in;
  in.source = wire::Source::kPostgres;
  in.host = service_env("PG_HOST");
  in.port = static_cast<uint16_t>(service_port("PG_PORT"));
  in.database = service_env("PG_DATABASE");
  in.user = service_env("PG_USER");
  in.password = service_env("PG_PASSWORD");
  in.tls = true;
  in.ca_certificate = read_file(service_env("TEST_CA_CERT"));
  return in;
}

inline wire::ConnectionInput pg_admin_input() {
  auto in = pg_input();
  in.user = service_env("PG_ADMIN_USER");
  in.password = service_env("PG_ADMIN_PASSWORD");
  return in;
}

inline postgres::PostgresClientPtr pg_connect(const wire::ConnectionInput& in = pg_input()) {
  auto c = postgres::connect_postgres_client(in);
  if (!c) throw std::runtime_error("connect failed: " + c.error());
  return *c;
}

// Runs fixed set-up text on its own session, outside any transaction of the test.
inline void pg_exec(const std::string& sql, const wire::ConnectionInput& in = pg_input()) {
  auto c = pg_connect(in);
  auto r = c->execute_batch(sql);
  if (!r) throw std::runtime_error("set-up failed: " + r.error().text);
}

inline std::string pg_scalar(postgres::PostgresClient& c, const std::string& sql) {
  auto r = c.query_one(sql);
  if (!r) throw std::runtime_error("query failed: " + r.error().text);
  return r->is_null(0, 0) ? "NULL" : std::string(r->text(0, 0));
}

}  // namespace tessary::testing

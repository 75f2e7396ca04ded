// The set-up and clean-up batches that the benchmarks with tables of their own run on the test
// PostgreSQL server, through one client session kept for the whole run.
#pragma once

#include <cstdio>
#include <string>

#include "sources/postgres/postgres_client.hpp"

namespace tessary::bench {

// Runs `sql` as one batch; false after printing the server's answer.
inline bool run_setup_sql(postgres::PostgresClient& c, const std::string& sql) {
  auto r = c.execute_batch(sql);
  if (!r) std::fprintf(stderr, "set-up failed: %s\n", r.error().text.c_str());
  return static_cast<bool>(r);
}

}  // namespace tessary::bench

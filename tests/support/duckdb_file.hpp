// DuckDB database files for tests, made with the library itself: the connector never creates one.
#pragma once

#include <duckdb.h>

#include <stdexcept>
#include <string>

namespace tessary::testing {

// Creates (or opens) the file at `path` and runs `setup` in it (nothing when empty). Throws with
// DuckDB's own message when any step fails, which fails the test that asked for the file.
inline void make_duckdb_file(const std::string& path, const std::string& setup) {
  duckdb_database db;
  if (duckdb_open(path.c_str(), &db) != DuckDBSuccess) throw std::runtime_error("duckdb_open failed: " + path);
  duckdb_connection c;
  if (duckdb_connect(db, &c) != DuckDBSuccess) {
    duckdb_close(&db);
    throw std::runtime_error("duckdb_connect failed: " + path);
  }
  std::string error;
  if (!setup.empty()) {
    duckdb_result r;
    if (duckdb_query(c, setup.c_str(), &r) != DuckDBSuccess) {
      const char* message = duckdb_result_error(&r);
      error = message ? message : "DuckDB set-up failed";
    }
    duckdb_destroy_result(&r);
  }
  duckdb_disconnect(&c);
  duckdb_close(&db);
  if (!error.empty()) throw std::runtime_error(error + "\nin: " + setup);
}

}  // namespace tessary::testing

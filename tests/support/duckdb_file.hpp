// DuckDB database files for tests, made with the library itself: the connector never creates one.
#pragma once

#include <duckdb.h>

#include <optional>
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

// The first cell of `sql` as DuckDB's own library reads it from the file at `path` (opened
// read-only), as DuckDB's text of the value; nullopt for no row or NULL. Throws with DuckDB's
// message when the query fails.
inline std::optional<std::string> duckdb_first_cell(const std::string& path, const std::string& sql) {
  duckdb_database db;
  duckdb_config config;
  duckdb_create_config(&config);
  duckdb_set_config(config, "access_mode", "READ_ONLY");
  char* open_error = nullptr;
  const bool opened = duckdb_open_ext(path.c_str(), &db, config, &open_error) == DuckDBSuccess;
  duckdb_destroy_config(&config);
  if (!opened) {
    const std::string message = open_error ? open_error : "duckdb_open failed";
    duckdb_free(open_error);
    throw std::runtime_error(message + ": " + path);
  }
  duckdb_connection c;
  duckdb_connect(db, &c);
  duckdb_result r;
  std::optional<std::string> cell;
  std::string error;
  if (duckdb_query(c, sql.c_str(), &r) != DuckDBSuccess) {
    const char* message = duckdb_result_error(&r);
    error = message ? message : "DuckDB query failed";
  } else if (duckdb_row_count(&r) > 0 && !duckdb_value_is_null(&r, 0, 0)) {
    char* text = duckdb_value_varchar(&r, 0, 0);
    cell = std::string(text);
    duckdb_free(text);
  }
  duckdb_destroy_result(&r);
  duckdb_disconnect(&c);
  duckdb_close(&db);
  if (!error.empty()) throw std::runtime_error(error + "\nin: " + sql);
  return cell;
}

}  // namespace tessary::testing

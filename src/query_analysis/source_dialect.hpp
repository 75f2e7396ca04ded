#pragma once
// The parser dialect of each connection kind.
#include <cstdint>

#include "sql/dialect.hpp"

namespace tessary::wire {
enum class Source : std::uint8_t;
}

namespace tessary::query_analysis {

// postgres, mysql/mariadb, sqlite/libsql, oracle, sqlserver, duckdb, clickhouse, snowflake,
// bigquery, redshift and databricks take their own dialect, trino the Trino dialect, and
// redis, mongodb, dynamodb, elasticsearch and opensearch the MySQL dialect.
sql::Dialect sql_dialect_for_source(wire::Source kind);

}  // namespace tessary::query_analysis

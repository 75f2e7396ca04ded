/*
 * Gives the SQL dialect for a kind of data source through a table that is built at compile time
 * and indexed by the numeric value of the kind.
 */
#include "sql/source_dialect.hpp"

#include <array>

#include "wire/source.hpp"

namespace tessary::sql {
namespace {

using wire::Source;

// A kind that no `set` call names keeps the zero value of Dialect, not MySql, so a new kind within
// the table needs its own line here.
constexpr std::array<Dialect, wire::kSourceCount> kBySource = [] {
  std::array<Dialect, wire::kSourceCount> t{};
  auto set = [&](Source s, Dialect d) { t[static_cast<std::size_t>(s)] = d; };
  set(Source::kPostgres, Dialect::PostgreSql);
  set(Source::kMysql, Dialect::MySql);
  set(Source::kMariadb, Dialect::MySql);
  set(Source::kSqlite, Dialect::Sqlite);
  set(Source::kLibsql, Dialect::Sqlite);
  set(Source::kRedis, Dialect::MySql);
  set(Source::kMongodb, Dialect::MySql);
  set(Source::kOracle, Dialect::Oracle);
  set(Source::kSqlserver, Dialect::SqlServer);
  set(Source::kDuckdb, Dialect::DuckDb);
  set(Source::kClickhouse, Dialect::ClickHouse);
  set(Source::kSnowflake, Dialect::Snowflake);
  set(Source::kBigquery, Dialect::BigQuery);
  set(Source::kRedshift, Dialect::Redshift);
  set(Source::kDynamodb, Dialect::MySql);
  set(Source::kDatabricks, Dialect::Databricks);
  set(Source::kTrino, Dialect::Trino);
  set(Source::kElasticsearch, Dialect::MySql);
  set(Source::kOpensearch, Dialect::MySql);
  return t;
}();

}  // namespace

// The bound check keeps a value past the table's end from reading outside it.
Dialect sql_dialect_for_source(wire::Source kind) {
  auto i = static_cast<std::size_t>(kind);
  // Kinds after trino take the MySQL dialect.
  return i < kBySource.size() ? kBySource[i] : Dialect::MySql;
}

}  // namespace tessary::sql

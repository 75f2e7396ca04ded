#include "query_analysis/source_dialect.hpp"

#include "wire/source.hpp"

namespace tessary::query_analysis {

sql::Dialect sql_dialect_for_source(wire::Source kind) {
  using sql::Dialect;
  using wire::Source;
  switch (kind) {
    case Source::kPostgres:
      return Dialect::PostgreSql;
    case Source::kMysql:
    case Source::kMariadb:
      return Dialect::MySql;
    case Source::kSqlite:
    case Source::kLibsql:
      return Dialect::Sqlite;
    case Source::kOracle:
      return Dialect::Oracle;
    case Source::kSqlserver:
      return Dialect::SqlServer;
    case Source::kDuckdb:
      return Dialect::DuckDb;
    case Source::kClickhouse:
      return Dialect::ClickHouse;
    case Source::kSnowflake:
      return Dialect::Snowflake;
    case Source::kBigquery:
      return Dialect::BigQuery;
    case Source::kRedshift:
      return Dialect::Redshift;
    case Source::kDatabricks:
      return Dialect::Databricks;
    case Source::kTrino:
      return Dialect::Trino;
    case Source::kRedis:
    case Source::kMongodb:
    case Source::kDynamodb:
    case Source::kElasticsearch:
    case Source::kOpensearch:
      return Dialect::MySql;
  }
  // A value outside the list (never produced by the wire reader) takes the MySQL dialect.
  return Dialect::MySql;
}

}  // namespace tessary::query_analysis
